/*
 * Drives OpenThreadClass over a FakeRcp and checks both directions: the request bytes it sends and
 * the result it draws from the reply. A test queues a reply before the call that reads it, because
 * an empty queue counts as silence, which many of the tests also check. The board record parser is
 * called directly too, with records cut at chosen lengths. The last test feeds random replies and
 * works out the expected result with its own small reader, so a change in which replies are
 * accepted must be made there as well.
 */
#include "open_thread/open_thread.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/board_ids.h"
#include "open_thread/fake_rcp.h"

namespace ulx::open_thread {
namespace {

using Spinel = SpinelProtocolInterface;

using fakes::FakeRcp;

// Offset n holds n + 1, so an expected number shows which offsets it came from and in what order:
// 0x0C0B0A09 is offsets 8 to 11, lowest byte first.
Bytes record(size_t size) {
    Bytes r(size);
    for (size_t i = 0; i < size; ++i) r[i] = static_cast<uint8_t>(i + 1);
    return r;
}

TEST(OpenThreadLoadFile, WritesPiecesOfNinetySixBytes) {
    // 97 bytes make one full piece of 96 and a second piece of one byte. The cast wraps: the last
    // byte is 0xA0 + 96 = 256, stored as 0x00.
    Bytes image(97);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0xA0 + i);
    const std::string path = ::testing::TempDir() + "open_thread_load_97.bin";
    {
        // The inner scope closes the stream, so the bytes are written out before loadFileFunc
        // opens the path.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<long>(image.size()));
    }
    FakeRcp rcp;
    OpenThreadClass thread(rcp);
    // One success for each expected piece; with only one queued, the second piece would meet
    // silence.
    rcp.status(0);
    rcp.status(0);
    ::testing::internal::CaptureStdout();
    // The start comes from the top of the range, not from 0x78000: 97 bytes fit in one page of
    // 0x400, and 0x80000 - 0x400 = 0x7FC00.
    const auto start = thread.loadFileFunc(path, 0x78000, 0x40000, 0x80000, 0x400);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(start, 0x7FC00u);
    ASSERT_EQ(rcp.sent.size(), 2u);
    // The address as four bytes, lowest first, then the data. Comparing the last 100 bytes of the
    // frame (4 + 96) leaves header, command and key out.
    Bytes first{0x00, 0xFC, 0x07, 0x00};
    first.insert(first.end(), image.begin(), image.begin() + 96);
    EXPECT_EQ(Bytes(rcp.sent[0].end() - 100, rcp.sent[0].end()), first);
    // The second address has moved on by one piece: 0x7FC00 + 0x60 = 0x7FC60.
    EXPECT_EQ(rcp.lastValue(), (Bytes{0x60, 0xFC, 0x07, 0x00, image.back()}));

    // A failed piece stops the upload; the board's answer is shown on one line.
    FakeRcp refusing;
    OpenThreadClass t2(refusing);
    // The same file needs two pieces, so a single sent frame proves the stop after the first.
    refusing.status(1);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(t2.loadFileFunc(path, 0x78000, std::nullopt, std::nullopt, std::nullopt));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(refusing.sent.size(), 1u);
    EXPECT_EQ(out.back(), '\n');
}

// The base record is 8 + 4 + 4 + 4 + 8 + 1 = 29 bytes, with the lock status alone at offset 28.
// One byte less gives no record at all.
TEST(OpenThreadBoardInfo, TwentyNineBytesGiveTheBaseKeys) {
    EXPECT_FALSE(parseOpenThreadBoardInfo(record(28)));
    const auto info = parseOpenThreadBoardInfo(record(29));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->chip_uuid, 0x0807060504030201u);
    EXPECT_EQ(info->sdk_version, 0x0C0B0A09u);
    EXPECT_EQ(info->bootloader_version, 0x100F0E0Du);
    EXPECT_EQ(info->se_version, 0x14131211u);
    EXPECT_EQ(info->time_stamp, 0x1C1B1A1918171615u);
    EXPECT_EQ(info->lock_status, 0x1Du);
    EXPECT_FALSE(info->image_base_min);
    EXPECT_FALSE(info->family_name);
    EXPECT_FALSE(info->crc32_key_update);
    EXPECT_FALSE(info->build_ts);
    EXPECT_FALSE(info->sn_raw);
}

TEST(OpenThreadBoardInfo, OptionalGroupsFollowTheLength) {
    Bytes r = record(46);
    r[39] = 5;   // EFR32MG24
    r[40] = 41;  // EFR32MG24B610F1536IM40
    r[45] = 0x01;
    // One byte short of the first group: image_base_min stays empty although its own four bytes,
    // offsets 29 to 32, are there.
    auto info = parseOpenThreadBoardInfo(Bytes(r.begin(), r.begin() + 38));
    EXPECT_FALSE(info->image_base_min);
    info = parseOpenThreadBoardInfo(Bytes(r.begin(), r.begin() + 39));
    EXPECT_EQ(info->image_base_min, 0x21201F1Eu);
    EXPECT_EQ(info->image_base_max, 0x25242322u);
    EXPECT_EQ(info->page_size, 0x2726u);
    EXPECT_FALSE(info->family_name);
    info = parseOpenThreadBoardInfo(Bytes(r.begin(), r.begin() + 41));
    EXPECT_EQ(info->family_name, std::string("EFR32MG24"));
    EXPECT_EQ(info->chip_name, std::string("EFR32MG24B610F1536IM40"));
    EXPECT_FALSE(info->crc32_key_update);
    r.push_back(0x77);  // ignored
    info = parseOpenThreadBoardInfo(r);
    EXPECT_EQ(info->crc32_key_update, 0x2D2C2B2Au);
    EXPECT_EQ(info->b_user_data_valid, true);
    EXPECT_FALSE(info->b_user_data_pin_valid);
    r[39] = 5;
    // A chip code without a name empties chip_name but keeps the family; with family code 200
    // below, the family is empty as well.
    r[40] = 42;
    info = parseOpenThreadBoardInfo(r);
    EXPECT_EQ(info->family_name, std::string("EFR32MG24"));
    EXPECT_FALSE(info->chip_name);
    r[39] = 200;
    info = parseOpenThreadBoardInfo(r);
    EXPECT_FALSE(info->family_name);
    EXPECT_FALSE(info->chip_name);
}

TEST(OpenThreadClassTest, GetBoardInfoThroughTheRcp) {
    FakeRcp rcp;
    OpenThreadClass ot(rcp);
    rcp.value(Spinel::SPINEL_PROP_VENDOR_BOARD_INFO, record(29));
    EXPECT_TRUE(ot.getBoardInfo());
    // Header, command 2, then the key packed seven bits at a time, low group first, the top bit
    // meaning that more follows: 0x81 0x78 is 0x01 + (0x78 << 7) = 0x3C01.
    EXPECT_EQ(rcp.sent.back(), (Bytes{0x81, 0x02, 0x81, 0x78}));
    rcp.value(Spinel::SPINEL_PROP_VENDOR_BOARD_INFO, record(28));
    EXPECT_FALSE(ot.getBoardInfo());
    rcp.value(Spinel::SPINEL_PROP_VENDOR_PROBE, record(29));  // another key
    EXPECT_FALSE(ot.getBoardInfo());
    EXPECT_FALSE(ot.getBoardInfo());  // silence
}

TEST(OpenThreadClassTest, Versions) {
    FakeRcp rcp;
    OpenThreadClass ot(rcp);
    rcp.value(Spinel::PROP_PROTOCOL_VERSION, {4, 3});
    EXPECT_EQ(ot.getVersionSpinel(), "4.3");
    // The version is exactly two bytes; a third makes the reply no answer, and the caller gets the
    // same empty string as for silence.
    rcp.value(Spinel::PROP_PROTOCOL_VERSION, {4, 3, 0});
    EXPECT_EQ(ot.getVersionSpinel(), "");
    EXPECT_EQ(ot.getVersionSpinel(), "");

    const std::string text = "SL-OPENTHREAD/2.4.0";
    Bytes v(text.begin(), text.end());
    v.push_back(0xC3);  // above 0x7F: left out
    v.push_back('!');
    rcp.value(Spinel::PROP_NCP_VERSION, v);
    EXPECT_EQ(ot.getVersionNcp(), text + "!");
    // Key 2 is below 0x80 and packs into one byte, where the vendor keys take two.
    EXPECT_EQ(rcp.sent.back(), (Bytes{0x81, 0x02, 0x02}));
    EXPECT_EQ(ot.getVersionNcp(), "");
}

TEST(OpenThreadClassTest, Probe) {
    const std::string id = kFirmwareProbeId;
    ASSERT_EQ(id.size(), 32u);
    for (const char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));

    FakeRcp rcp;
    OpenThreadClass ot(rcp);
    rcp.value(Spinel::SPINEL_PROP_VENDOR_PROBE, Bytes(id.begin(), id.end()));
    EXPECT_TRUE(ot.test());
    EXPECT_EQ(rcp.sent.back(), (Bytes{0x81, 0x02, 0x80, 0x78}));
    rcp.value(Spinel::SPINEL_PROP_VENDOR_PROBE, Bytes(id.begin(), id.end() - 1));
    EXPECT_FALSE(ot.test());
    Bytes other(id.begin(), id.end());
    // Picks a character sure to differ from the first and keeps the length at 32, so only the
    // content can cause the refusal.
    other[0] = other[0] == 'A' ? 'B' : 'A';
    rcp.value(Spinel::SPINEL_PROP_VENDOR_PROBE, other);
    EXPECT_FALSE(ot.test());
    EXPECT_FALSE(ot.test());
}

TEST(OpenThreadClassTest, FlashWriteAndItsFailureLine) {
    FakeRcp rcp;
    OpenThreadClass ot(rcp);
    rcp.status(0);
    EXPECT_TRUE(ot.writeNVM(0x78000, Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
    // Command 3 sets key 0x3C02, packed as 0x82 0x78; the address follows lowest byte first, then
    // the data with no length field.
    EXPECT_EQ(rcp.sent.back(),
              (Bytes{0x81, 0x03, 0x82, 0x78, 0x00, 0x80, 0x07, 0x00, 0xAA, 0xBB, 0xCC, 0xDD}));

    rcp.status(1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ot.writeNVM(0x78000, Bytes{0xAA}));
    const std::string out = testing::internal::GetCapturedStdout();
    // The payload shows as empty because the one byte after the key, 0x01, is reported as the
    // status itself.
    EXPECT_EQ(out, "status: 11, raw: [81 06 00 01], payload: [], key: 0x0, status_setProp: 1\n");
}

// Success here is status 114, the software reset code; a plain 0 is a failure, unlike for the
// other property sets.
TEST(OpenThreadClassTest, SoftResetUsesItsOwnTimeOut) {
    FakeRcp rcp;
    OpenThreadClass ot(rcp);
    rcp.status(114);
    EXPECT_TRUE(ot.softReset());
    // The fake notes the time-out at each send, since after the call the old 1.0 is back and would
    // hide the 3.0.
    EXPECT_EQ(rcp.timeouts_at_send.back(), 3.0);
    EXPECT_EQ(rcp.timeout, 1.0);
    EXPECT_EQ(rcp.sent.back(), (Bytes{0x81, 0x03, 0x83, 0x78}));
    rcp.status(0);
    EXPECT_FALSE(ot.softReset(0.5));
    EXPECT_EQ(rcp.timeouts_at_send.back(), 0.5);
    EXPECT_FALSE(ot.softReset());
}

TEST(OpenThreadClassTest, InstallAndUartRequests) {
    FakeRcp rcp;
    OpenThreadClass ot(rcp);
    rcp.status(0);
    EXPECT_TRUE(ot.bootloader(0x12345678));
    // Index 2 is the low byte of the packed key, after header and command.
    EXPECT_EQ(rcp.sent.back()[2], 0x85);
    EXPECT_EQ(rcp.lastValue(), (Bytes{0x78, 0x56, 0x34, 0x12}));
    rcp.status(1);
    EXPECT_FALSE(ot.bootloader(0x12345678));

    rcp.status(0);
    EXPECT_TRUE(ot.uart(921600));
    EXPECT_EQ(rcp.sent.back()[2], 0x86);
    // 921600 is 0x000E1000, sent lowest byte first.
    EXPECT_EQ(rcp.lastValue(), (Bytes{0x00, 0x10, 0x0E, 0x00}));

    // The board restarts to install: anything but a plain success is true.
    EXPECT_TRUE(ot.update(0x7C000));
    EXPECT_EQ(rcp.sent.back()[2], 0x88);
    EXPECT_EQ(rcp.lastValue(), (Bytes{0x00, 0xC0, 0x07, 0x00}));
    rcp.status(0);
    EXPECT_FALSE(ot.update(0x7C000));
    // Same rule as update: silence and status 3 both give true, the queued 0 gives false.
    EXPECT_TRUE(ot.se(0x7C000));
    EXPECT_EQ(rcp.sent.back()[2], 0x84);
    rcp.status(0);
    EXPECT_FALSE(ot.se(0x7C000));
    rcp.status(3);
    EXPECT_TRUE(ot.se(0x7C000));
}

TEST(OpenThreadClassTest, RadioTestValueOrder) {
    FakeRcp rcp;
    OpenThreadClass ot(rcp);
    rcp.status(0);
    EXPECT_TRUE(ot.radiotest(5, 2, 11, 180, 0x01020304));
    EXPECT_EQ(rcp.sent.back()[2], 0x87);
    // The last argument goes highest byte first, unlike the addresses and the rate in the requests
    // above.
    EXPECT_EQ(rcp.lastValue(), (Bytes{5, 2, 11, 180, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_FALSE(ot.radiotest(5, 2, 11, 180, 1));
}

TEST(OpenThreadClassTest, ConnectResetsOnceConnected) {
    FakeRcp rcp;
    OpenThreadClass ot(rcp);
    rcp.status(0);
    EXPECT_TRUE(ot.connect("hgghghg"));
    EXPECT_EQ(rcp.sent.back(), (Bytes{0x80, 0x01}));
    EXPECT_FALSE(ot.connect("hgghghg"));  // no answer to the reset
    // The second connect did not open the transport again; it failed for want of a reset answer,
    // and the link still counts as connected.
    EXPECT_EQ(rcp.connects, 1);
    EXPECT_FALSE(ot.disconnect());  // the CPC adapter never closes
    EXPECT_TRUE(ot.isConnected());
}

// A reply as the Spinel layer reads it: header byte, packed command, and for a value-is reply
// the packed key; `framed` when it got that far, with the bytes that follow.
struct ReplyReading {
    bool framed = false;
    std::optional<uint64_t> key;
    Bytes payload;
};

ReplyReading readReply(const Bytes& r) {
    ReplyReading out;
    if (r.size() < 3) return out;
    const auto cmd = Spinel::_decode(Bytes(r.begin() + 1, r.end()));
    if (!cmd || cmd->rest.empty()) return out;
    // Another command leaves the key empty, so the reply answers no property, but its status still
    // counts: 81 05 72 reads as status 0x72 = 114, which softReset accepts.
    if (cmd->value != Spinel::CMD_PROP_VALUE_IS) {
        out.framed = true;
        out.payload = cmd->rest;
        return out;
    }
    const auto key = Spinel::_decode(cmd->rest);
    // A value-is reply with nothing after the key is not framed, so an empty value, which the loop
    // below can draw, is no answer.
    if (!key || key->rest.empty()) return out;
    out.framed = true;
    out.key = key->value;
    out.payload = key->rest;
    return out;
}

// Bytes above 0x7F are dropped, not replaced, so the text can be shorter than the input.
std::string ascii(const Bytes& b) {
    std::string s;
    for (uint8_t c : b) {
        if (c <= 0x7F) s.push_back(static_cast<char>(c));
    }
    return s;
}

// Replies of random length and content, raw and behind a plausible value-is header. Each
// operation succeeds exactly when the reply answers it, and a success carries the reply's own
// values: a garbled reply is never taken for a success with invented values.
TEST(OpenThreadGarbledReplies, SucceedOnlyOnRepliesThatAnswerWithTheirValues) {
    // A fixed seed repeats the same replies on each run, so a traced round and op can be found
    // again. One more or one fewer draw shifts everything after it.
    std::mt19937 rng(54321);
    const uint64_t keys[] = {0, 1, 2, 0x3C00, 0x3C01};
    // The low three bits of the round choose the shape: bit 0 adds a value-is header, bit 1 clears
    // the first byte's top bit, bit 2 cuts the value to one byte. Round 7 gives framed single
    // bytes from 0 to 127.
    for (int round = 0; round < 3000; ++round) {
        FakeRcp rcp;
        OpenThreadClass ot(rcp);
        // Each operation must take exactly one reply: the fake answers from the front of the queue
        // while the expectation is read from the back, and the two agree only with one queued.
        for (int op = 0; op < 8; ++op) {
            Bytes value(rng() % 60);
            for (auto& b : value) b = static_cast<uint8_t>(rng());
            // Small values make status replies that decode in a few rounds.
            if ((round & 2) && !value.empty()) value[0] &= 0x7F;
            if ((round & 4) && value.size() > 1) value.resize(1);
            if (round & 1) {
                rcp.value(keys[rng() % 5], value);
            } else {
                rcp.replies.push_back(value);
            }
            const ReplyReading reply = readReply(rcp.replies.back());
            const auto answers = [&reply](uint64_t key) {
                return reply.framed && reply.key == key;
            };
            // A property set succeeds on a last-status reply holding exactly one packed 0;
            // a status other than 0 is reported whatever key the reply names.
            const auto status = reply.framed ? Spinel::_decode(reply.payload) : std::nullopt;
            // The reply 81 06 00 00 passes; one more byte behind it fails, because the status must
            // use up the payload.
            const bool set_ok = answers(Spinel::SPINEL_PROP_LAST_STATUS) && status &&
                                status->value == 0 && status->rest.empty();
            SCOPED_TRACE(::testing::Message() << "round " << round << " op " << op);
            switch (op) {
                case 0: {
                    const bool ok =
                        answers(Spinel::PROP_PROTOCOL_VERSION) && reply.payload.size() == 2;
                    ASSERT_EQ(ot.getVersionSpinel(), ok ? std::to_string(reply.payload[0]) + "." +
                                                              std::to_string(reply.payload[1])
                                                        : "");
                    break;
                }
                case 1:
                    ASSERT_EQ(ot.getVersionNcp(),
                              answers(Spinel::PROP_NCP_VERSION) ? ascii(reply.payload) : "");
                    break;
                case 2:
                    ASSERT_EQ(ot.test(), answers(Spinel::SPINEL_PROP_VENDOR_PROBE) &&
                                             reply.payload.size() == 32 &&
                                             ascii(reply.payload) == kFirmwareProbeId);
                    break;
                case 3: {
                    const auto info = ot.getBoardInfo();
                    const bool ok = answers(Spinel::SPINEL_PROP_VENDOR_BOARD_INFO) &&
                                    reply.payload.size() >= OpenThreadClass::BOARD_INFO_MIN;
                    ASSERT_EQ(info.has_value(), ok);
                    if (ok) {
                        EXPECT_EQ(info->chip_uuid, ulx_costruct_int(reply.payload.data(), 8, 8));
                        // Offset 28 exists here because ok requires the 29-byte minimum.
                        EXPECT_EQ(info->lock_status, reply.payload[28]);
                    }
                    break;
                }
                case 4:
                    // Neither the key nor trailing bytes matter here, so set_ok would be too
                    // strict.
                    ASSERT_EQ(ot.softReset(),
                              status && status->value == Spinel::SPINEL_STATUS_RESET_SOFTWARE);
                    break;
                case 5:
                    ASSERT_EQ(ot.uart(115200), set_ok);
                    break;
                case 6:
                    ASSERT_EQ(ot.radiotest(1, 1, 1, 1, 1), set_ok);
                    break;
                default:
                    // The board restarts to install: only a plain success means "not done".
                    ASSERT_EQ(ot.update(0), !set_ok);
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace ulx::open_thread
