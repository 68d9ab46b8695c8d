#include "zigbee/zigbee.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "console/logging.h"

namespace ulx::zigbee {
namespace {

// An NCP behind a scripted transport: every frame written is recorded, and the next
// response carries the command's sequence number and frame ID with the parameters that the
// script gives for it (or a transport status when the script gives none).
class FakeNcp : public EzspTransport {
  public:
    using Responder = std::function<EzspTransportResponse(const Bytes& frame)>;

    bool connect(const std::string&, uint32_t) override {
        ++connects;
        return connect_ok;
    }
    bool disconnect() override { return true; }
    bool reset() override { return true; }
    bool write(const Bytes& frame) override {
        written.push_back(frame);
        return true;
    }
    EzspTransportResponse response() override {
        const Bytes& frame = written.back();
        // Command frames have at least five bytes, so a length of four singles out the version
        // frame. Its answer comes from ncp_version and leaves the queue alone.
        if (frame.size() == 4) {  // the legacy version command
            return {EMBER_SUCCESS, FRAME_TYPE_DATA,
                    Bytes{frame[0], 0x80, 0x00, ncp_version, 2, 0x00, 0x74}};
        }
        if (!replies.empty()) {
            EzspTransportResponse r = replies.front();
            replies.pop_front();
            // Just successful data replies get a header. Transport errors and other frame types
            // are returned as queued.
            if (r.status == EMBER_SUCCESS && r.frame_type == FRAME_TYPE_DATA && r.data) {
                // Copying the sequence and frame ID from the request lets the reply pass the EZSP
                // checks, so tests state the parameters alone and need not track the sequence.
                Bytes full{frame[0], 0x80, 0x01, frame[3], frame[4]};
                full.insert(full.end(), r.data->begin(), r.data->end());
                r.data = full;
            }
            return r;
        }
        // An empty queue plays an NCP that does not answer; many tests below leave out the reply
        // on purpose to get this status.
        return {STATUS_CPC, std::nullopt, std::nullopt};
    }

    // Queues the response parameters of the next command.
    void reply(const Bytes& parameters) {
        replies.push_back({EMBER_SUCCESS, FRAME_TYPE_DATA, parameters});
    }
    // Queues a vendor reply: status 0, length, echo, result bytes.
    void vendorReply(uint8_t func_id, const Bytes& result, uint8_t status = 0) {
        // The length byte counts the function ID as well as the result: {1, 2, 3} gives a length
        // of 4.
        Bytes p{status, static_cast<uint8_t>(result.size() + 1), func_id};
        p.insert(p.end(), result.begin(), result.end());
        reply(p);
    }
    // The custom-frame payload of the last frame written.
    Bytes lastPayload() const {
        const Bytes& f = written.back();
        // Skips the five-byte header and the custom-frame length byte. It is meaningful only after
        // a custom frame; other frames have no length byte at that place.
        return Bytes(f.begin() + 6, f.end());
    }

    std::vector<Bytes> written;
    std::deque<EzspTransportResponse> replies;
    uint8_t ncp_version = 13;
    bool connect_ok = true;
    int connects = 0;
};

class LocalTimeUtc : public ::testing::Test {
  protected:
    // The texts of local times depend on the zone, so it is pinned. The setting belongs to the
    // whole process and stays in force after the test.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// A second connect() must succeed without opening the transport again. A transport that opens but
// reports protocol 12 is refused when 13 is required, and one that fails to open leaves
// isConnected() false.
TEST(ZigbeeConnect, ConnectsOnceAndRequiresTheVersion) {
    FakeNcp ncp;
    ZigbeeClass zigbee(13, ncp);
    EXPECT_TRUE(zigbee.connect("hgghghg"));
    EXPECT_TRUE(zigbee.connect("hgghghg"));
    EXPECT_EQ(ncp.connects, 1);
    EXPECT_EQ(ncp.written.back(), (Bytes{0x00, 0x00, 0x00, 13}));  // sequence back to 0

    FakeNcp old_ncp;
    old_ncp.ncp_version = 12;
    ZigbeeClass refused(13, old_ncp);
    EXPECT_FALSE(refused.connect("hgghghg"));

    FakeNcp dead;
    dead.connect_ok = false;
    ZigbeeClass no_port(dead);
    EXPECT_FALSE(no_port.connect("hgghghg"));
    EXPECT_FALSE(no_port.isConnected());
}

// A vendor reply is status, length, echoed function ID and data, where the length counts the echo
// and the data. {0x00, 0x03, 0x2A, 0xDE, 0xAD} is well formed: three bytes follow the length. An
// error status from the NCP is passed on as it is, and a wrong echo has a status of its own.
TEST(ZigbeeVendorExchange, RepliesAreChecked) {
    struct Case {
        Bytes parameters;
        uint32_t status;
        Bytes data;
    };
    const Case cases[] = {
        {{0x00, 0x01}, STATUS_WRONG_LENGTH, {}},
        {{}, STATUS_WRONG_LENGTH, {}},
        {{0x00, 0x03, 0x2A, 0x01}, STATUS_WRONG_LENGTH, {}},  // length byte says more
        {{0x00, 0x01, 0x2A, 0x01}, STATUS_WRONG_LENGTH, {}},  // length byte says less
        {{0x02, 0x01, 0x2A}, EMBER_BAD_ARGUMENT, {}},
        {{0x00, 0x01, 0x2B}, STATUS_RESPONSE_WRONG_CMD, {}},
        {{0x00, 0x01, 0x2A}, EMBER_SUCCESS, {}},
        {{0x00, 0x03, 0x2A, 0xDE, 0xAD}, EMBER_SUCCESS, {0xDE, 0xAD}},
    };
    for (const auto& c : cases) {
        FakeNcp ncp;
        ZigbeeClass zigbee(13, ncp);
        ncp.reply(c.parameters);
        const EzspResult r = zigbee.sendCommandUnSz(0x2A, Bytes{0x01});
        EXPECT_EQ(r.status, c.status);
        if (c.status == EMBER_SUCCESS) {
            ASSERT_TRUE(r.data);
            EXPECT_EQ(*r.data, c.data);
        } else {
            EXPECT_FALSE(r.data);
        }
        // The request is the function ID followed by the parameters, whatever the reply turns out
        // to be.
        EXPECT_EQ(ncp.lastPayload(), (Bytes{0x2A, 0x01}));
    }
}

TEST(ZigbeeVendorExchange, EzspFailurePassesThrough) {
    FakeNcp ncp;
    ZigbeeClass zigbee(13, ncp);
    EXPECT_EQ(zigbee.sendCommandUnSz(0x2A, {}).status, STATUS_CPC);
    // The function ID is added to the 119 bytes, giving 120, one over the custom-frame limit. The
    // refusal comes before any write, hence not STATUS_CPC.
    EXPECT_EQ(zigbee.sendCommandUnSz(0x2A, Bytes(119, 0)).status, STATUS_OVERLOW);
}

TEST(ZigbeeNvm, ReadAndWriteRequests) {
    FakeNcp ncp;
    ZigbeeClass zigbee(13, ncp);
    ncp.vendorReply(0x2A, {1, 2, 3});
    // Of 0x12FFFF00 the bytes FF FF 00 are sent, high byte first. The two-byte length follows: 49
    // is 0x00, 0x31. The custom-frame length is 6: function ID, three address bytes and two length
    // bytes.
    const auto data = zigbee.readNVM(0x12FFFF00, 49);  // bits above 23 are not sent
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, (Bytes{1, 2, 3}));
    EXPECT_EQ(ncp.written.back(),
              (Bytes{0x00, 0x00, 0x01, 0x47, 0x00, 0x06, 0x2A, 0xFF, 0xFF, 0x00, 0x00, 0x31}));

    ncp.vendorReply(0x2B, {});
    EXPECT_TRUE(zigbee.writeNVM(0x078000, Bytes{0xAA, 0xBB}));
    // A write has the same address and length fields as a read, with the data after them.
    EXPECT_EQ(ncp.lastPayload(), (Bytes{0x2B, 0x07, 0x80, 0x00, 0x00, 0x02, 0xAA, 0xBB}));

    ncp.reply({0x00, 0x05});  // garbled
    EXPECT_FALSE(zigbee.readNVM(0, 4));
    // The queue is empty by now, so this covers the transport failure, while the line above covers
    // a malformed answer.
    EXPECT_FALSE(zigbee.writeNVM(0, Bytes{1}));  // no reply at all
}

// A file in the test's scratch folder.
std::string scratchFile(const std::string& name, const Bytes& data) {
    const std::string path = ::testing::TempDir() + name;
    // Truncation replaces a file left by an earlier run. The stream is closed when the function
    // returns, so the data is on file before the caller opens the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
    return path;
}

// 97 bytes make the case with a short last block: 48, 48 and 1 bytes go to 0x78000, 0x78030 and
// 0x78060.
TEST(ZigbeeLoadFile, WritesFortyEightBytesAtATime) {
    Bytes image(97);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
    const std::string path = scratchFile("zigbee_load_97.bin", image);
    FakeNcp ncp;
    ZigbeeClass zigbee(13, ncp);
    // One acknowledgement per expected block; a fourth write would find no reply and fail.
    for (int i = 0; i < 3; ++i) ncp.vendorReply(0x2B, {});
    // Keeps anything the upload prints out of the test output; the captured text is thrown away.
    testing::internal::CaptureStdout();
    const auto start = zigbee.loadFileFunc(path, 0x78000, std::nullopt, std::nullopt, 0x2000);
    testing::internal::GetCapturedStdout();
    // Success returns the address where the image starts, not a byte count.
    ASSERT_EQ(start, 0x78000u);
    ASSERT_EQ(ncp.written.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const Bytes& f = ncp.written[i];
        const size_t n = i < 2 ? 48 : 1;
        const uint32_t a = 0x78000 + static_cast<uint32_t>(i * 48);
        Bytes payload{0x2B,
                      static_cast<uint8_t>(a >> 16),
                      static_cast<uint8_t>(a >> 8),
                      static_cast<uint8_t>(a),
                      0x00,
                      static_cast<uint8_t>(n)};
        payload.insert(payload.end(), image.begin() + static_cast<long>(i * 48),
                       image.begin() + static_cast<long>(i * 48 + n));
        EXPECT_EQ(Bytes(f.begin() + 6, f.end()), payload) << i;
        // Function ID, three address bytes and two length bytes come before the data, so the value
        // is 54 for a full block and 7 for the last one.
        EXPECT_EQ(f[5], payload.size()) << i;  // custom-frame length byte
    }

    // A refused write ends the upload at once.
    FakeNcp refusing;
    ZigbeeClass z2(13, refusing);
    refusing.vendorReply(0x2B, {});
    // The second block gets a nonzero status, so exactly two frames may have been sent and the
    // third block must not follow.
    refusing.vendorReply(0x2B, {}, 0x4B);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(z2.loadFileFunc(path, 0x78000, std::nullopt, std::nullopt, std::nullopt));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(refusing.written.size(), 2u);
}

// Byte i holds i + 1, so an expected value shows its own offset: 0x0304 and on starts at offset 2.
// Sizes up to 255 keep the bytes distinct.
Bytes boardRecord(size_t size) {
    Bytes r(size, 0);
    for (size_t i = 0; i < size; ++i) r[i] = static_cast<uint8_t>(i + 1);
    return r;
}

// 49 bytes are the shortest record that parses, ending with the lock status at offset 48. Fields
// beyond it stay unset, except se_version, which is then 0.
TEST(ZigbeeBoardInfo, FortyNineBytesGiveTheBaseKeysOnly) {
    const auto info = parseZigbeeBoardInfo(boardRecord(49));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->core_version, 0x0102u);
    EXPECT_EQ(info->build_seq, 0x03040506u);
    EXPECT_EQ(info->build_ts, 0x0708090Au);
    EXPECT_EQ(info->hw_revision, 0x0B0Cu);
    EXPECT_EQ(info->sdk_version, 0x100F0E0Du);  // little-endian
    EXPECT_EQ(info->chip_uuid, 0x1112131415161718u);
    const Bytes record = boardRecord(40);
    // The raw serial number takes the sixteen bytes from offset 24 to 39.
    EXPECT_EQ(info->sn_raw, Bytes(record.begin() + 24, record.end()));
    EXPECT_EQ(info->bootloader_version, 0x292A2B2Cu);
    EXPECT_EQ(info->bootloader_crc32, 0x2D2E2F30u);
    EXPECT_EQ(info->lock_status, 0x31u);
    EXPECT_EQ(info->se_version, 0u);
    EXPECT_FALSE(info->image_base_min);
    EXPECT_FALSE(info->family_name);
    EXPECT_FALSE(info->crc32_key_update);
    EXPECT_FALSE(info->time_stamp);
}

// Two of the four bytes are present, 0x32 and 0x33 at offsets 49 and 50. They keep their high
// positions and the rest is filled with zeros, giving 0x32330000.
TEST(ZigbeeBoardInfo, SeVersionBytesMissingCountAsZero) {
    const auto info = parseZigbeeBoardInfo(boardRecord(51));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->se_version, 0x32330000u);
}

// The record grows in steps: 63 bytes add the image range and page size, 65 the family and chip
// codes, and 70 the key-update CRC and the flag byte. A group shows up only when the record
// reaches its end.
TEST(ZigbeeBoardInfo, OptionalGroupsFollowTheLength) {
    Bytes r = boardRecord(70);
    r[63] = 4;  // EFR32ZG23
    r[64] = 6;  // EFR32ZG23B010F512IM48
    r[69] = 0x03;
    // Ends just before the family code at offset 63, so the names must be unset.
    auto info = parseZigbeeBoardInfo(Bytes(r.begin(), r.begin() + 63));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->se_version, 0x32333435u);
    EXPECT_EQ(info->image_base_min, 0x36373839u);
    EXPECT_EQ(info->image_base_max, 0x3A3B3C3Du);
    EXPECT_EQ(info->page_size, 0x3E3Fu);
    EXPECT_FALSE(info->family_name);

    info = parseZigbeeBoardInfo(Bytes(r.begin(), r.begin() + 65));
    EXPECT_EQ(info->family_name, std::string("EFR32ZG23"));
    EXPECT_EQ(info->chip_name, std::string("EFR32ZG23B010F512IM48"));
    EXPECT_FALSE(info->crc32_key_update);

    r.push_back(0xEE);  // ignored
    info = parseZigbeeBoardInfo(r);
    // Offsets 65 to 68 hold 0x42 to 0x45, read with the high byte first.
    EXPECT_EQ(info->crc32_key_update, 0x42434445u);
    EXPECT_EQ(info->b_user_data_valid, true);
    EXPECT_EQ(info->b_user_data_pin_valid, true);

    // Only bit 1 is set now, which shows that the two flags are read from separate bits: bit 0 for
    // the user data, bit 1 for the pin.
    r[69] = 0x02;
    info = parseZigbeeBoardInfo(r);
    EXPECT_FALSE(info->b_user_data_valid);
    EXPECT_EQ(info->b_user_data_pin_valid, true);
}

// An unknown family leaves the chip without a name too, as chip codes are looked up within a
// family. A known family keeps its name when the chip code is not in its list.
TEST(ZigbeeBoardInfo, UnknownFamilyOrChip) {
    Bytes r = boardRecord(65);
    r[63] = 9;
    r[64] = 1;
    auto info = parseZigbeeBoardInfo(r);
    EXPECT_FALSE(info->family_name);
    EXPECT_FALSE(info->chip_name);
    r[63] = 1;
    r[64] = 13;
    info = parseZigbeeBoardInfo(r);
    EXPECT_EQ(info->family_name, std::string("EFR32MG21"));
    EXPECT_FALSE(info->chip_name);
}

// The same four bytes are put in both fields to show the opposite orders: the build sequence has
// its high byte first, the SDK version its low byte first.
TEST(ZigbeeBoardInfo, ByteOrderOfSdkVersionAndBuildSequence) {
    Bytes r(49, 0);
    r[2] = 1, r[3] = 2, r[4] = 3, r[5] = 4;
    r[12] = 1, r[13] = 2, r[14] = 3, r[15] = 4;
    const auto info = parseZigbeeBoardInfo(r);
    EXPECT_EQ(info->build_seq, 0x01020304u);
    EXPECT_EQ(info->sdk_version, 0x04030201u);
}

// The request asks for 49 bytes at 0xFFFF00, yet a longer answer is parsed in full, so the fields
// of the 70-byte record are there. A well-formed vendor reply with a record that is too short or
// empty must still fail.
TEST(ZigbeeBoardInfo, ReadThroughTheNcp) {
    FakeNcp ncp;
    ZigbeeClass zigbee(13, ncp);
    ncp.vendorReply(0x2A, boardRecord(70));
    const auto info = zigbee.getBoardInfo();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->crc32_key_update);
    EXPECT_EQ(ncp.lastPayload(), (Bytes{0x2A, 0xFF, 0xFF, 0x00, 0x00, 49}));

    ncp.vendorReply(0x2A, boardRecord(48));  // the lock byte is missing
    EXPECT_FALSE(zigbee.getBoardInfo());
    ncp.vendorReply(0x2A, {});
    EXPECT_FALSE(zigbee.getBoardInfo());
    EXPECT_FALSE(zigbee.getBoardInfo());  // no reply
}

TEST(ZigbeeTokens, ManufacturingStrings) {
    FakeNcp ncp;
    ZigbeeClass zigbee(13, ncp);
    // One element, the token's length byte, not sixteen zeros: braces pick the initializer list.
    Bytes token{16};
    const std::string text = "Tarnwell\xC3\xA9";  // "Tarnwell" and an accented e
    token.insert(token.end(), text.begin(), text.end());
    token.push_back(0xFF);  // not UTF-8: dropped
    token.push_back(0xC3);  // a lead byte without its continuation: dropped
    token.push_back('!');
    // Pads to the length byte plus sixteen token bytes. The 0xFF padding is not UTF-8 and drops
    // out just like the stray 0xFF above.
    token.resize(17, 0xFF);
    ncp.reply(token);
    EXPECT_EQ(zigbee.getManufacturing(), std::string("Tarnwell\xC3\xA9!"));
    EXPECT_EQ(ncp.written.back(), (Bytes{0x00, 0x00, 0x01, 0x0B, 0x00, 0x01}));

    Bytes name{16, 'Z', 'B', '1'};
    name.resize(17, 0xFF);
    ncp.reply(name);
    EXPECT_EQ(zigbee.getBoardName(), std::string("ZB1"));
    // The two strings differ in the token number sent: 0x01 for the manufacturer, 0x02 for the
    // board name.
    EXPECT_EQ(ncp.written.back().back(), 0x02);

    // A length byte other than 16 is refused, even with readable text after it.
    ncp.reply({15, 'A'});
    EXPECT_FALSE(zigbee.getManufacturing());
    ncp.reply({});  // no length byte
    EXPECT_FALSE(zigbee.getBoardName());
    EXPECT_FALSE(zigbee.getManufacturing());  // no reply
}

TEST(ZigbeeTokens, InstallationCode) {
    FakeNcp ncp;
    ZigbeeClass zigbee(13, ncp);
    // The length byte 20 covers two leading bytes, the sixteen code bytes and two trailing ones.
    // The result must show the middle sixteen alone, as upper-case hex.
    Bytes token{20, 0x00, 0x00};
    for (uint8_t i = 0; i < 16; ++i) token.push_back(static_cast<uint8_t>(0xA0 + i));
    token.push_back(0x12);
    token.push_back(0x34);
    ncp.reply(token);
    EXPECT_EQ(zigbee.getInstallationCode(), std::string("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"));
    EXPECT_EQ(ncp.written.back().back(), 10);
    ncp.reply({20, 0, 0, 1});  // cut short
    EXPECT_FALSE(zigbee.getInstallationCode());
    ncp.reply({16});
    EXPECT_FALSE(zigbee.getInstallationCode());
}

// Option replies repeat the sub-command in front of the result. It is compared and removed, so {5,
// 0, 7} gives {0, 7}; another echo or none at all is a failure.
TEST(ZigbeeOptions, EchoIsCheckedAndStripped) {
    FakeNcp ncp;
    ZigbeeClass zigbee(13, ncp);
    ncp.vendorReply(0xF8, {5, 0, 7});
    EXPECT_EQ(zigbee.sendCommandUnSzOptions(5, Bytes{1}), (Bytes{0, 7}));
    EXPECT_EQ(ncp.lastPayload(), (Bytes{0xF8, 5, 1}));
    ncp.vendorReply(0xF8, {6, 0});
    EXPECT_FALSE(zigbee.sendCommandUnSzOptions(5, {}));
    ncp.vendorReply(0xF8, {});  // no echo at all
    EXPECT_FALSE(zigbee.sendCommandUnSzOptions(5, {}));
}

TEST(ZigbeeOptions, UartPtiRadiotestRequestsAndOutcomes) {
    FakeNcp ncp;
    ZigbeeClass zigbee(13, ncp);
    ncp.vendorReply(0xF8, {5, 0});
    EXPECT_TRUE(zigbee.uart(460800));
    // 460800 is 0x00070800 and goes out low byte first.
    EXPECT_EQ(ncp.lastPayload(), (Bytes{0xF8, 5, 0x00, 0x08, 0x07, 0x00}));
    ncp.vendorReply(0xF8, {5, 1});
    EXPECT_FALSE(zigbee.uart(460800));
    ncp.vendorReply(0xF8, {5});  // the examined byte is missing
    EXPECT_FALSE(zigbee.uart(460800));

    // The result is the third byte after the echo. The two before it may be nonzero, as 1 and 2
    // are here.
    ncp.vendorReply(0xF8, {10, 1, 2, 0});
    EXPECT_TRUE(zigbee.pti(3, 1600000));
    EXPECT_EQ(ncp.lastPayload(), (Bytes{0xF8, 10, 1, 3, 0x00, 0x6A, 0x18, 0x00}));
    // Just two bytes follow the echo, so the examined one is missing and the call must fail
    // instead of reading past the end.
    ncp.vendorReply(0xF8, {10, 0, 0});
    EXPECT_FALSE(zigbee.pti(3, 1600000));
    ncp.vendorReply(0xF8, {10, 0, 0, 4});
    EXPECT_FALSE(zigbee.pti(3, 1600000));

    ncp.vendorReply(0xF8, {11, 0});
    EXPECT_TRUE(zigbee.radiotest(5, 2, 11, 180, 0x01020304));
    // The last argument goes out with its high byte first, the reverse of the rates in the uart
    // and pti requests above.
    EXPECT_EQ(ncp.lastPayload(), (Bytes{0xF8, 11, 5, 2, 11, 180, 0x01, 0x02, 0x03, 0x04}));
    ncp.vendorReply(0xF8, {11});
    EXPECT_FALSE(zigbee.radiotest(5, 2, 11, 180, 1000));
    ncp.vendorReply(0xF8, {11, 3});
    EXPECT_FALSE(zigbee.radiotest(5, 2, 11, 180, 1000));
}

// These two operations turn the usual sense round: silence counts as success, and a well-formed
// answer from the right sub-command means failure.
TEST(ZigbeeInstall, UpdateAndSeAreTrueWithoutAnAnswer) {
    FakeNcp ncp;
    ZigbeeClass zigbee(13, ncp);
    EXPECT_TRUE(zigbee.update(0x7FC00));
    // 0x7FC00 is sent low byte first.
    EXPECT_EQ(ncp.lastPayload(), (Bytes{0xF8, 15, 0x00, 0xFC, 0x07, 0x00}));
    ncp.vendorReply(0xF8, {15});
    EXPECT_FALSE(zigbee.update(0x7FC00));
    // The echo 14 is not that of the update, so it does not count as an answer to it and the
    // result stays true.
    ncp.vendorReply(0xF8, {14});
    EXPECT_TRUE(zigbee.update(0x7FC00));

    EXPECT_TRUE(zigbee.se(0x1000));
    EXPECT_EQ(ncp.lastPayload(), (Bytes{0xF8, 12, 0x00, 0x10, 0x00, 0x00}));
    ncp.vendorReply(0xF8, {12, 0});
    EXPECT_FALSE(zigbee.se(0x1000));
}

TEST(ZigbeeRawCommands, BootloaderSoftResetRadioPower) {
    FakeNcp ncp;
    ZigbeeClass zigbee(13, ncp);
    ncp.reply({0xFF});  // not examined
    // Any data reply will do, whatever its bytes say, but the call with nothing queued fails.
    EXPECT_TRUE(zigbee.bootloader(0x12345678));
    EXPECT_EQ(ncp.lastPayload(), (Bytes{0xF4, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_FALSE(zigbee.bootloader(1));

    EXPECT_FALSE(zigbee.softReset());  // over CPC nothing answers with a reset acknowledgement
    EXPECT_EQ(ncp.lastPayload(), (Bytes{0x08}));
    // Queued directly because reply() makes data frames only.
    ncp.replies.push_back({EMBER_SUCCESS, FRAME_TYPE_RST_ACK, Bytes{}});
    EXPECT_TRUE(zigbee.softReset());

    // The byte after the echo of 4 is the outcome, and here nonzero means success. Zero or a
    // missing byte is a failure.
    ncp.reply({0, 3, 0x0B, 4, 1});
    EXPECT_TRUE(zigbee.setRadioPower_raw(0x20));
    EXPECT_EQ(ncp.lastPayload(), (Bytes{0x0B, 4, 0x20, 0}));
    ncp.reply({0, 3, 0x0B, 4, 0});
    EXPECT_FALSE(zigbee.setRadioPower_raw(0x20));
    ncp.reply({0, 3, 0x0B, 4});
    EXPECT_FALSE(zigbee.setRadioPower_raw(0x20));

    ncp.reply({0x02});  // the NCP's own status is not examined
    // Sent as the EZSP command 0x99 and not as a vendor frame. The level is one two's-complement
    // byte: -5 is 0xFB.
    EXPECT_TRUE(zigbee.setRadioPower_dBm(-5));
    // The sequence byte is compared with itself, so this check does not depend on how many
    // commands came before.
    EXPECT_EQ(ncp.written.back(), (Bytes{ncp.written.back()[0], 0x00, 0x01, 0x99, 0x00, 0xFB}));
}

// The first and last entries pin the table's order. Some names share a value on purpose, so unlike
// the frame IDs the values are not checked for being distinct.
TEST(SapiTable, NamesAndValues) {
    size_t count = 0;
    const SapiNameValue* table = SapiClass::table(&count);
    ASSERT_GT(count, 0u);
    EXPECT_STREQ(table[0].name, "FUNC_ID_SERIAL_API_GET_INIT_DATA");
    EXPECT_EQ(table[0].value, 0x02);
    EXPECT_STREQ(table[count - 1].name, "FUNC_ID_UNKNOWN");
    EXPECT_EQ(SapiClass::FUNC_ID_ULX_BOOTLOADER_FLASH, SapiClass::FUNC_ID_PROPRIETARY_4);
    EXPECT_EQ(SapiClass::FUNC_ID_ULX_SERIAL_API_OPTIONS, 0xF8);
    EXPECT_EQ(SapiClass::FUNC_ID_PROPRIETARY_E, 0xFE);
    EXPECT_EQ(SapiClass::TRANSMIT_ROUTED_ATTEMPT, 0x08);
    EXPECT_EQ(SapiClass::FUNC_ID_ZW_RESERVED_SRI, SapiClass::FUNC_ID_ZW_SET_ROUTING_INFO);
    EXPECT_EQ(SapiClass::ULX_TARNWELL_INFOADDR, 0xFFFF00u);
}

TEST(LockStates, Texts) {
    EXPECT_EQ(LockClass::LKTEXT.at(0), "UNLOCKED");
    EXPECT_EQ(LockClass::LKTEXT.at(LockClass::LOCK_STATUS_APP_UNLOCK), "APP_LOCKED");
    EXPECT_EQ(LockClass::LKTEXT.at(3), "FULL_LOCKED");
    EXPECT_EQ(LockClass::LKTEXT.count(4), 0u);
}

using DeviceSn = LocalTimeUtc;

// An all-zero record fails its check byte yet still prints in full, with the sequence padded to
// six digits.
TEST_F(DeviceSn, ZeroRecordIsInvalid) {
    const DeviceSnClass sn(Bytes(16, 0));
    EXPECT_FALSE(sn.record().is_valid);
    EXPECT_EQ(sn.toText(),
              "\t\tPRG. UUID: \t0000000000000000\n"
              "\t\tTIMESATMP: \t1970-01-01T00:00:00\n"
              "\t\tSEQUENCE: \t000000\n"
              "\t\tCRC8: \t\t00\n"
              "\t\tVALID: \t\tNO");
}

// Fifteen zero bytes need the check byte 0xFF and fifteen 0xFF bytes need 0x00, so the check is
// tried at both extremes.
TEST_F(DeviceSn, CheckByteAndFields) {
    Bytes raw(15, 0);
    raw.push_back(0xFF);
    EXPECT_TRUE(DeviceSnClass(raw).record().is_valid);
    Bytes ones(15, 0xFF);
    ones.push_back(0x00);
    EXPECT_TRUE(DeviceSnClass(ones).record().is_valid);

    // The numbers are stored low byte first. 00 E1 F5 05 is 0x05F5E100, or 100000000 seconds, and
    // three 0xFF bytes give the sequence 16777215. The last byte is the check byte, wrong here, so
    // VALID is NO.
    const Bytes rec{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                    0x00, 0xE1, 0xF5, 0x05, 0xFF, 0xFF, 0xFF, 0x00};
    const DeviceSnClass sn(rec);
    EXPECT_EQ(sn.record().parent_uuid, 0x0102030405060708u);
    EXPECT_EQ(sn.record().time_stamp, 100000000u);
    EXPECT_EQ(sn.record().sequence, 16777215u);
    EXPECT_EQ(sn.toText(0, 0),
              "PRG. UUID: 0102030405060708\n"
              "TIMESATMP: 1973-03-03T09:46:40\n"
              "SEQUENCE: 16777215\n"
              "CRC8: \t00\n"
              "VALID: \tNO");
    // A negative indent acts like none.
    EXPECT_EQ(sn.toText(-1, 0).substr(0, 4), "PRG.");

    // A record that is too short gives an invalid object and no exception.
    const DeviceSnClass short_record(Bytes{1, 2, 3});
    EXPECT_FALSE(short_record.record().is_valid);
}

// Numbers too large for a calendar date print as the plain decimal value, so a damaged record can
// still be shown.
TEST_F(DeviceSn, UnrepresentableTimesStayReadable) {
    EXPECT_EQ(formatLocalTime(0), "1970-01-01T00:00:00");
    EXPECT_EQ(formatLocalTime(UINT64_MAX), "UNKNOWN (18446744073709551615)");
    EXPECT_EQ(formatLocalTime(0x7FFFFFFFFFFFFFFFull), "UNKNOWN (9223372036854775807)");
}

TEST(ZigbeeLog, FailuresAreLoggedWithTheirTexts) {
    const std::string path = ::testing::TempDir() + "zigbee_log_test.log";
    // Removes a log left by an earlier run, whose lines could satisfy the checks below.
    std::remove(path.c_str());
    log::resetForTests();
    ASSERT_TRUE(log::configure(log::Level::DEBUG, "%(message)s", path));
    {
        FakeNcp ncp;
        ZigbeeClass zigbee(13, ncp);
        EXPECT_TRUE(zigbee.connect("hgghghg"));
        // Says that five bytes follow when there are none, which gives the wrong-length status
        // 0x000F0009 in the log.
        ncp.reply({0x00, 0x05});
        EXPECT_FALSE(zigbee.readNVM(0, 4));
        // Echoes 6 where the uart request has sub-command 5, which gives the "does not match"
        // line. The next call has no reply and logs the transport status instead.
        ncp.vendorReply(0xF8, {6});
        EXPECT_FALSE(zigbee.uart(115200));
        EXPECT_FALSE(zigbee.uart(115200));
        FakeNcp old_ncp;
        old_ncp.ncp_version = 12;
        ZigbeeClass refused(13, old_ncp);
        EXPECT_FALSE(refused.connect("hgghghg"));
    }
    log::resetForTests();
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* expected : {
             "EZSP Stack Type: 2, Stack Version: 7400, Protocol version: 13\n",
             "Invalid readNVM: 0x000F0009\n",
             "FUNC_ID_ULX_SERIAL_API_OPTIONS: sub 0x00000005 - does not match\n",
             "FUNC_ID_ULX_SERIAL_API_OPTIONS: sub 0x00000005 ezsp: 0x000F000E\n",
             "Protocol version: 12, does not match the required: 13\n",
             "Set version protocol fail\n",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in:\n" << text;
    }
}

// Every operation meets replies of random length and content. Each one succeeds exactly when
// the reply is well formed, read here independently, and a success carries the reply's own
// values: a garbled reply is never taken for a success with invented values.
TEST(ZigbeeGarbledReplies, SucceedOnlyOnWellFormedRepliesWithTheirValues) {
    // The failures are logged; keep them off the console.
    log::resetForTests();
    ASSERT_TRUE(log::configure(log::Level::CRITICAL, "%(message)s", "/dev/null"));
    using S = SapiClass;
    // A fixed seed gives the same replies on each run, so the round and operation named in a
    // failure can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        FakeNcp ncp;
        ZigbeeClass zigbee(13, ncp);
        // Sizes from 0 to 79 reach below the shortest headers and above the 70-byte board record.
        const size_t size = rng() % 80;
        Bytes p(size);
        for (auto& b : p) b = static_cast<uint8_t>(rng());
        // Half of the rounds get a plausible vendor header so that the deeper checks run.
        if (size >= 3 && (round & 1)) {
            p[0] = 0;
            // The length counts what follows it, so it leaves out the status and itself.
            p[1] = static_cast<uint8_t>(size - 2);
        }
        // Status 0, the length of the rest, the echo of the function ID.
        const auto vendor_ok = [&p](uint8_t func) {
            // The size test comes first because size() - 2 is unsigned and would wrap for shorter
            // replies.
            return p.size() >= 3 && p[0] == 0 && p[1] == p.size() - 2 && p[2] == func;
        };
        const auto options_ok = [&](uint8_t sub) {
            return vendor_ok(S::FUNC_ID_ULX_SERIAL_API_OPTIONS) && p.size() >= 4 && p[3] == sub;
        };
        const auto tail = [&p](size_t from) {
            return from < p.size() ? Bytes(p.begin() + from, p.end()) : Bytes{};
        };
        // One reply is reused for all twelve operations. The edits below stay in p, so a later
        // operation sees bytes changed for an earlier one.
        for (int op = 0; op < 12; ++op) {
            // Odd rounds get the function ID that the operation expects: 0xF8 for the options in 2
            // to 6, 0x2A for the reads in 7 and 8. The write in 10 uses 0x2B, so there it meets a
            // wrong echo.
            if (op >= 2 && size >= 3 && (round & 1)) p[2] = op < 7 ? 0xF8 : 0x2A;
            // Values 0 to 15 include the sub-commands 5, 10, 11, 12 and 15 used by the options, so
            // matches occur often enough to test success.
            if (op >= 2 && size >= 4 && (round & 2)) p[3] = static_cast<uint8_t>(rng() % 16);
            ncp.reply(p);
            SCOPED_TRACE(::testing::Message() << "round " << round << " op " << op);
            switch (op) {
                case 0: {
                    const auto text = zigbee.getManufacturing();
                    const bool ok = !p.empty() && p[0] == ZigbeeClass::MFG_STRING_LENGTH;
                    ASSERT_EQ(text.has_value(), ok);
                    if (ok) {
                        // Bytes that are not UTF-8 are dropped and nothing is added, so the text
                        // cannot outgrow the bytes after the length.
                        EXPECT_LE(text->size(), p.size() - 1);
                    }
                    break;
                }
                case 1: {
                    const auto code = zigbee.getInstallationCode();
                    const bool ok =
                        p.size() >= 19 && p[0] == ZigbeeClass::MFG_INSTALLATION_CODE_LENGTH;
                    ASSERT_EQ(code.has_value(), ok);
                    if (ok) {
                        std::string hex;
                        char buf[3];
                        // Skips the length byte and the two leading bytes. The two trailing bytes
                        // are not needed, so 19 bytes are enough.
                        for (size_t i = 3; i < 19; ++i) {
                            std::snprintf(buf, sizeof buf, "%02X", p[i]);
                            hex += buf;
                        }
                        EXPECT_EQ(*code, hex);
                    }
                    break;
                }
                case 2:
                    ASSERT_EQ(zigbee.uart(115200),
                              options_ok(S::FUNC_ID_ULX_SERIAL_API_OPTIONS_ULTRA_USART) &&
                                  p.size() >= 5 && p[4] == 0);
                    break;
                case 3:
                    // The result is at index 6: status, length, function ID and sub-command, then
                    // two bytes that are not judged.
                    ASSERT_EQ(zigbee.pti(1, 115200),
                              options_ok(S::FUNC_ID_ULX_SERIAL_API_OPTIONS_PTI) && p.size() >= 7 &&
                                  p[6] == 0);
                    break;
                case 4:
                    ASSERT_EQ(zigbee.radiotest(1, 1, 1, 1, 1),
                              options_ok(S::FUNC_ID_ULX_SERIAL_API_OPTIONS_MODEM_SET) &&
                                  p.size() >= 5 && p[4] == 0);
                    break;
                case 5:
                    // The board restarts to install: only a well-formed answer means "not done".
                    ASSERT_EQ(zigbee.update(0),
                              !options_ok(S::FUNC_ID_ULX_SERIAL_API_OPTIONS_UPDATE_APP));
                    break;
                case 6:
                    ASSERT_EQ(zigbee.se(0), !options_ok(S::FUNC_ID_ULX_SERIAL_API_OPTIONS_SE));
                    break;
                case 7: {
                    const auto info = zigbee.getBoardInfo();
                    const bool ok = vendor_ok(S::FUNC_ID_NVM_EXT_READ_LONG_BUFFER) &&
                                    p.size() >= 3 + S::ULX_TARNWELL_INFOLEN;
                    ASSERT_EQ(info.has_value(), ok);
                    if (ok) {
                        // Offsets in the record are shifted by the three bytes of the vendor
                        // header.
                        EXPECT_EQ(info->sn_raw, Bytes(p.begin() + 3 + 24, p.begin() + 3 + 40));
                        EXPECT_EQ(info->lock_status, p[3 + 48]);
                        EXPECT_EQ(info->core_version, static_cast<uint64_t>(p[3] << 8 | p[4]));
                    }
                    break;
                }
                case 8: {
                    const auto data = zigbee.readNVM(0, 16);
                    const bool ok = vendor_ok(S::FUNC_ID_NVM_EXT_READ_LONG_BUFFER);
                    ASSERT_EQ(data.has_value(), ok);
                    if (ok) {
                        // The amount returned follows the reply and not the 16 bytes asked for.
                        EXPECT_EQ(*data, tail(3));
                    }
                    break;
                }
                case 9:
                    // Just the byte at index 4 decides; the status, length and echo in front of it
                    // are not compared.
                    ASSERT_EQ(zigbee.setRadioPower_raw(1), p.size() > 4 && p[4] != 0);
                    break;
                case 10:
                    ASSERT_EQ(zigbee.writeNVM(0, Bytes{1}),
                              vendor_ok(S::FUNC_ID_NVM_EXT_WRITE_LONG_BUFFER));
                    break;
                default:
                    // Only a reset acknowledgement of the transport confirms a soft reset.
                    ASSERT_FALSE(zigbee.softReset());
                    break;
            }
        }
    }
    // Ends the silent configuration so that tests run later do not inherit it.
    log::resetForTests();
}

}  // namespace
}  // namespace ulx::zigbee
