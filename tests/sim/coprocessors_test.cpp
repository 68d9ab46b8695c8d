// The simulated board's co-processors, driven frame by frame as the CPC secondary drives them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "board_record.h"
#include "base/board_ids.h"
#include "coprocessor.h"
#include "rcp.h"

namespace sim {
namespace {

// Sends request frames to the simulated co-processors through onZigbee and onSpinel, then compares
// the reply bytes, the board action asked for and the state read back afterwards. ezsp and custom
// build Zigbee requests, and params checks a reply's header and strips it. Board joins them: it
// agrees on version 13 when built, then numbers its vendor requests itself. Both protocols work on
// one Coprocessors object, so what one side writes the other can read. A reply only asks for a
// restart: the test plays it with onReboot, after which a version has to be agreed again.
Bytes ezsp(uint8_t seq, uint16_t frame_id, const Bytes& params = {}) {
    // The frame id travels low byte first, so 0x0147 becomes 0x47, 0x01, and the parameters start
    // at offset 5.
    Bytes f = {seq, 0x00, 0x01, static_cast<uint8_t>(frame_id & 0xFF),
               static_cast<uint8_t>(frame_id >> 8)};
    f.insert(f.end(), params.begin(), params.end());
    return f;
}

// Puts the payload's length in front of it and wraps both in frame 0x47: {0x08} gives the
// parameters 01 08. The count is one byte, so a payload has to stay below 256 bytes.
Bytes custom(uint8_t seq, const Bytes& payload) {
    Bytes params = {static_cast<uint8_t>(payload.size())};
    params.insert(params.end(), payload.begin(), payload.end());
    return ezsp(seq, 0x47, params);
}

// Response parameters of a one-frame reply, after checking its header.
Bytes params(const CoprocessorReply& r, uint8_t seq, uint16_t frame_id) {
    EXPECT_EQ(r.frames.size(), 1u);
    // EXPECT_EQ records a failure but carries on, so this guard keeps the header reads below
    // inside the frame. Callers then get an empty result.
    if (r.frames.size() != 1 || r.frames[0].size() < 5) return {};
    const Bytes& f = r.frames[0];
    EXPECT_EQ(f[0], seq);
    EXPECT_EQ(f[1], 0x80);
    EXPECT_EQ(f[2], 0x01);
    EXPECT_EQ(f[3] | (f[4] << 8), frame_id);
    return Bytes(f.begin() + 5, f.end());
}

// A board whose NCP has agreed on EZSP version 13.
struct Board {
    // Needs settings under which the NCP accepts 13. A test of a refused version uses Coprocessors
    // directly instead.
    explicit Board(const Settings& s = {}) : co(s) {
        const auto r = co.onZigbee({0x00, 0x00, 0x00, 13});
        EXPECT_EQ(r.frames.at(0).at(3), 13);
    }
    // Vendor reply parameters (status, length, echo, result) of one custom frame.
    Bytes vendor(const Bytes& payload, CoprocessorReply* out = nullptr) {
        const auto r = co.onZigbee(custom(seq, payload));
        if (out) *out = r;
        // The request went out with the current seq, and the increment takes effect only after
        // that value is passed on, so the reply is checked against the number its request carried.
        return params(r, seq++, 0x47);
    }
    Bytes record() {
        // Three address bytes, high byte first, then the count in the last byte. The count asked
        // for is 49, but the board answers with its whole record, 70 bytes by default.
        Bytes p = vendor({0x2A, 0xFF, 0xFF, 0x00, 0x00, 49});
        // Drops status, length and echo. A reply too short to hold them gives an empty record, on
        // which the size checks and the at() calls of the tests then fail.
        return p.size() >= 3 ? Bytes(p.begin() + 3, p.end()) : Bytes{};
    }
    // Reads the record on the Spinel side. The key 0x3C01 packs into the two bytes 0x81 0x78, so
    // the record begins at offset 4 of the reply.
    Bytes threadRecord() {
        const auto r = co.onSpinel({0x81, 0x02, 0x81, 0x78});
        const Bytes& f = r.frames.at(0);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0x81, 0x06, 0x81, 0x78}));
        return Bytes(f.begin() + 4, f.end());
    }
    Coprocessors co;
    // Starts at 1 because the version handshake in the constructor used 0.
    uint8_t seq = 1;
};

// Reads n bytes, high byte first: 01 04 gives 0x0104. at() throws on a record that is too short,
// which fails the test instead of reading past the end.
uint32_t be(const Bytes& b, size_t off, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b.at(off + i);
    return v;
}
// Reads n bytes, low byte first, by walking down from the last: 00 03 04 07 gives 0x07040300. The
// index runs from n to 1 because an unsigned one could never drop below zero to end the loop.
uint32_t le(const Bytes& b, size_t off, size_t n) {
    uint32_t v = 0;
    for (size_t i = n; i > 0; --i) v = (v << 8) | b.at(off + i - 1);
    return v;
}

TEST(SimNcp, VersionHandshakeEchoesAnAcceptedVersion) {
    Coprocessors co({});
    const auto r = co.onZigbee({0x05, 0x00, 0x00, 13});
    ASSERT_EQ(r.frames.size(), 1u);
    // The version reply has the short header of seq, 0x80 and a one-byte frame id. Its parameters
    // therefore start at offset 3, which is where the tests look for the version.
    EXPECT_EQ(r.frames[0], (Bytes{0x05, 0x80, 0x00, 13, 0x02, 0x30, 0x74}));
    EXPECT_EQ(co.onZigbee({0x06, 0x00, 0x00, 12}).frames.at(0).at(3), 12);
}

TEST(SimNcp, RefusedVersionIsAnsweredWithTheNcpsOwn) {
    Coprocessors co(Settings{{"profile", "ncp-no-v13"}});
    EXPECT_EQ(co.onZigbee({0x00, 0x00, 0x00, 13}).frames.at(0).at(3), 12);
    // Not agreed: extended commands are refused until a version is.
    EXPECT_EQ(params(co.onZigbee(ezsp(1, 0x0B, {1})), 1, 0x58), (Bytes{0x30}));
    // Asking again with the version the NCP offered settles it, and the token read that was
    // refused above now goes through.
    EXPECT_EQ(co.onZigbee({0x02, 0x00, 0x00, 12}).frames.at(0).at(3), 12);
    EXPECT_EQ(params(co.onZigbee(ezsp(3, 0x0B, {1})), 3, 0x0B).at(0), 16);
}

TEST(SimNcp, RestartForgetsTheAgreedVersion) {
    Board b;
    // Without this call the version agreed in Board's constructor would still hold and the frame
    // would be answered under its own id, 0x47, rather than 0x58.
    b.co.onReboot();
    EXPECT_EQ(params(b.co.onZigbee(ezsp(9, 0x47, {0})), 9, 0x58), (Bytes{0x30}));
}

TEST(SimNcp, UnknownFrameIdIsAnInvalidCommand) {
    Board b;
    // 0x0147 shares its low byte with the vendor frame 0x47, so the NCP has to compare both bytes
    // of the id to refuse it.
    EXPECT_EQ(params(b.co.onZigbee(ezsp(4, 0x0147)), 4, 0x58), (Bytes{0x31}));
}

TEST(SimNcp, ManufacturingTokens) {
    Board b;
    Bytes want = {16, 'T', 'a', 'r', 'n', 'w', 'e', 'l', 'l'};
    // One length byte plus a 16-byte field. The eight letters fill half of the field and the rest
    // reads 0xFF.
    want.resize(17, 0xFF);
    EXPECT_EQ(params(b.co.onZigbee(ezsp(1, 0x0B, {1})), 1, 0x0B), want);
    EXPECT_EQ(params(b.co.onZigbee(ezsp(2, 0x0B, {2})), 2, 0x0B).at(0), 16);
    const Bytes code = params(b.co.onZigbee(ezsp(3, 0x0B, {10})), 3, 0x0B);
    ASSERT_EQ(code.size(), 21u);
    EXPECT_EQ(code[0], 20);
    EXPECT_EQ(code[3], 0x83);
    EXPECT_EQ(code[18], 0x05);
    // A token the board doesn't hold is answered with length 0 and no data, not with an error
    // frame.
    EXPECT_EQ(params(b.co.onZigbee(ezsp(4, 0x0B, {7})), 4, 0x0B), (Bytes{0}));

    Board missing(Settings{{"profile", "no-mfg-tokens"}});
    // The token number doubles as the sequence number, which keeps the three requests distinct.
    for (uint8_t token : {1, 2, 10}) {
        EXPECT_EQ(params(missing.co.onZigbee(ezsp(token, 0x0B, {token})), token, 0x0B), (Bytes{0}));
    }
    // The length byte gives the size of the token field, 8, not that of the three-letter text in
    // it.
    Board short_token(Settings{{"ncp.mfg_token_len", "8"}, {"ncp.mfg_string", "ABC"}});
    EXPECT_EQ(params(short_token.co.onZigbee(ezsp(1, 0x0B, {1})), 1, 0x0B).at(0), 8);
}

TEST(SimNcp, FullBoardRecordByDefault) {
    Board b;
    const Bytes p = b.vendor({0x2A, 0xFF, 0xFF, 0x00, 0x00, 49});
    // The length byte counts the echo as well as the record, 1 + 70 = 71. Status and the length
    // byte itself bring the parameters to 73.
    ASSERT_EQ(p.size(), 3u + 70u);
    EXPECT_EQ(p[0], 0x00);
    EXPECT_EQ(p[1], 71);
    EXPECT_EQ(p[2], 0x2A);
    const Bytes r(p.begin() + 3, p.end());
    // The record mixes byte orders: this field is stored high byte first, the version at offset 12
    // low byte first.
    EXPECT_EQ(be(r, 0, 2), 0x0104u);
    EXPECT_EQ(le(r, 12, 4), 0x07040300u);
    EXPECT_EQ(r[48], 0);                 // unlocked
    EXPECT_EQ(be(r, 57, 4), 0x17E000u);  // image_base_max
    EXPECT_EQ(r[63], 5);                 // EFR32MG24
    EXPECT_EQ(r[64], 33);                // EFR32MG24B020F1536IM48
    // The check is the XOR of the fifteen bytes at 24 to 38, started from 0xFF, and is stored
    // right after them at 39.
    uint8_t check = 0xFF;                // serial number check byte
    for (int i = 24; i < 39; ++i) check ^= r[i];
    EXPECT_EQ(r[39], check);
}

TEST(SimNcp, BoardRecordLengthsAndFields) {
    // 49 is the shortest length that still holds the lock byte at offset 48. The others cut the
    // record inside its later fields or run past the default 70.
    for (size_t len : {49u, 63u, 65u, 70u, 80u}) {
        Board b(Settings{{"board.zigbee_len", std::to_string(len)},
                         {"board.lock", "4"},
                         {"board.sn", "invalid"},
                         {"board.sdk_version", "0x04030201"}});
        const Bytes r = b.record();
        ASSERT_EQ(r.size(), len);
        EXPECT_EQ(r[48], 4);
        // 0x04030201 is stored low byte first, so the bytes come out in rising order.
        EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 16), (Bytes{0x01, 0x02, 0x03, 0x04}));
        uint8_t check = 0xFF;
        for (int i = 24; i < 39; ++i) check ^= r[i];
        // With "invalid" the stored check byte must differ from the one computed over the same
        // fifteen bytes.
        EXPECT_NE(r[39], check);
    }
    // The Thread record has its own layout, with the lock at 28 and the version at 8, so 29 is the
    // shortest length that holds both.
    for (size_t len : {29u, 39u, 41u, 46u, 50u}) {
        Board b(Settings{{"board.thread_len", std::to_string(len)}, {"board.lock", "3"}});
        const Bytes r = b.threadRecord();
        ASSERT_EQ(r.size(), len);
        EXPECT_EQ(r[28], 3);
        EXPECT_EQ(le(r, 8, 4), 0x07040300u);
    }
}

TEST(SimNcp, FlashWriteThenRead) {
    Board b;
    // The address 0x078000 goes high byte first, followed by a zero, the count 3 and the data.
    EXPECT_EQ(b.vendor({0x2B, 0x07, 0x80, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC}),
              (Bytes{0x00, 0x01, 0x2B}));
    // Four bytes are read where three were written, so the last shows what unwritten flash holds,
    // 0xFF. The length 5 is the echo plus four data bytes.
    EXPECT_EQ(b.vendor({0x2A, 0x07, 0x80, 0x00, 0x00, 0x04}),
              (Bytes{0x00, 0x05, 0x2A, 0xAA, 0xBB, 0xCC, 0xFF}));
    // Length disagreeing with the data, and addresses beyond the flash, are refused.
    EXPECT_EQ(b.vendor({0x2B, 0x07, 0x80, 0x00, 0x00, 0x04, 0xAA}), (Bytes{0x02, 0x01, 0x2B}));
    EXPECT_EQ(b.vendor({0x2B, 0xF0, 0x00, 0x00, 0x00, 0x01, 0xAA}), (Bytes{0x02, 0x01, 0x2B}));
    // A command the board doesn't know gets a status of its own, 0x70, and still has its number
    // echoed.
    EXPECT_EQ(b.vendor({0x77}), (Bytes{0x70, 0x01, 0x77}));
}

TEST(SimFlash, WriteLogInstallLineAndRefusedWrites) {
    const std::string path = ::testing::TempDir() + "sim_flash_log.txt";
    // The log is compared as a whole at the end, so lines left by an earlier run would break the
    // match.
    std::remove(path.c_str());
    {
        // The count of writes is shared by both co-processors: two through the NCP and one through
        // the RCP are taken, and from the fourth on each is refused.
        Board b({{"flash.log", path}, {"flash.refuse_from", "4"}});
        // Two writes through the NCP, one through the RCP, forming one run from 0x78000.
        EXPECT_EQ(b.vendor({0x2B, 0x07, 0x80, 0x00, 0x00, 0x02, 0x01, 0x02}),
                  (Bytes{0x00, 0x01, 0x2B}));
        EXPECT_EQ(b.vendor({0x2B, 0x07, 0x80, 0x02, 0x00, 0x01, 0x03}), (Bytes{0x00, 0x01, 0x2B}));
        // Spinel carries the address low byte first in four bytes: 03 80 07 00 is 0x00078003, the
        // byte right after the NCP's run.
        EXPECT_EQ(
            b.co.onSpinel({0x81, 0x03, 0x82, 0x78, 0x03, 0x80, 0x07, 0x00, 0x04}).frames.at(0),
            (Bytes{0x81, 0x06, 0x00, 0x00}));
        // From the fourth write on the flash fails: a flash programming error on the NCP, a
        // failure status on the RCP.
        EXPECT_EQ(b.vendor({0x2B, 0x07, 0x80, 0x04, 0x00, 0x01, 0x05}), (Bytes{0x4B, 0x01, 0x2B}));
        EXPECT_EQ(
            b.co.onSpinel({0x81, 0x03, 0x82, 0x78, 0x04, 0x80, 0x07, 0x00, 0x05}).frames.at(0),
            (Bytes{0x81, 0x06, 0x00, 0x01}));
        // The fifth byte still reads 0xFF, which shows that neither refused write to 0x78004
        // changed the flash.
        EXPECT_EQ(b.vendor({0x2A, 0x07, 0x80, 0x00, 0x00, 0x05}),
                  (Bytes{0x00, 0x06, 0x2A, 0x01, 0x02, 0x03, 0x04, 0xFF}));
        // An application install from the start of the run.
        CoprocessorReply r;
        // Unlike the NCP's flash commands, an install gives its address low byte first in four
        // bytes: 00 80 07 00 is 0x00078000.
        EXPECT_EQ(b.vendor({0xF8, 0x0F, 0x00, 0x80, 0x07, 0x00}, &r),
                  (Bytes{0x00, 0x03, 0xF8, 0x0F, 0x00}));
        EXPECT_EQ(r.action, BoardAction::Reboot);
    }
    // The board has gone out of scope by now, so the comparison doesn't depend on when it closes
    // its log.
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the four accepted bytes make up the image. The install line has to give their count and
    // checksum, without the refused fifth byte.
    const Bytes image = {1, 2, 3, 4};
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08lX", crc32(crc32(0L, Z_NULL, 0), image.data(), 4));
    // Writes through the NCP are logged as ep=5 and those through the RCP as ep=12. Refused writes
    // are logged too.
    EXPECT_EQ(text,
              "write ep=5 addr=0x00078000 len=2\n"
              "write ep=5 addr=0x00078002 len=1\n"
              "write ep=12 addr=0x00078003 len=1\n"
              "write ep=5 addr=0x00078004 len=1 refused (write failed)\n"
              "write ep=12 addr=0x00078004 len=1 refused (write failed)\n"
              "install app ep=5 addr=0x00078000 len=4 crc32=" +
                  std::string(crc) + " version 0x07040300 -> 0x07040301\n");
}

TEST(SimNcp, UartSpeedTakesEffectAtTheSoftReset) {
    Board b;
    // The speed is low byte first: 00 08 07 00 is 0x70800, or 460800. This reply only accepts it;
    // the change is asked for by the reset that follows.
    EXPECT_EQ(b.vendor({0xF8, 5, 0x00, 0x08, 0x07, 0x00}), (Bytes{0x00, 0x03, 0xF8, 5, 0}));
    CoprocessorReply r;
    EXPECT_EQ(b.vendor({0x08}, &r), (Bytes{0x00, 0x01, 0x08}));
    EXPECT_EQ(r.action, BoardAction::SetBaud);
    EXPECT_EQ(r.baud, 460800u);
    // The board has restarted at the new speed: the host agrees on a version again.
    b.co.onZigbee({0x00, 0x00, 0x00, 13});
    // An unsupported speed is refused by the first result byte.
    EXPECT_EQ(b.vendor({0xF8, 5, 0x01, 0x00, 0x00, 0x00}), (Bytes{0x00, 0x03, 0xF8, 5, 1}));
    // With "now" the speed request itself asks for the change, without a reset: 00 C2 01 00 is
    // 0x1C200, or 115200.
    Board now(Settings{{"uart.apply", "now"}});
    now.vendor({0xF8, 5, 0x00, 0xC2, 0x01, 0x00}, &r);
    EXPECT_EQ(r.action, BoardAction::SetBaud);
    EXPECT_EQ(r.baud, 115200u);
    Board refusing(Settings{{"uart.refuse", "1"}});
    // Index 4 is the result byte, after status, length, 0xF8 and the subcommand. A refusal shows
    // there.
    EXPECT_EQ(refusing.vendor({0xF8, 5, 0x00, 0xC2, 0x01, 0x00}).at(4), 1);
}

TEST(SimNcp, OptionsPtiAndRadioTest) {
    Board b;
    EXPECT_EQ(b.vendor({0xF8, 10, 1, 2, 0x00, 0x6A, 0x18, 0x00}),
              (Bytes{0x00, 0x05, 0xF8, 10, 1, 2, 0}));
    // The duration is the one value here sent high byte first: 00 00 01 F4 is 500.
    EXPECT_EQ(b.vendor({0xF8, 11, 5, 245, 15, 10, 0, 0, 0x01, 0xF4}),
              (Bytes{0x00, 0x03, 0xF8, 11, 0}));
    // Only the mode differs from the accepted request above, so the 9 is what gets refused.
    EXPECT_EQ(b.vendor({0xF8, 11, 9, 245, 15, 10, 0, 0, 0x01, 0xF4}).at(4), 1);
    // An unknown subcommand gives status 0x02 and echoes only 0xF8, unlike an unknown command,
    // which gives 0x70.
    EXPECT_EQ(b.vendor({0xF8, 99}), (Bytes{0x02, 0x01, 0xF8}));
    EXPECT_EQ(b.vendor({0x0B, 4, 20, 0}), (Bytes{0x00, 0x03, 0x0B, 4, 1}));
}

TEST(SimNcp, ApplicationInstallNeedsAStagedImage) {
    Board b;
    CoprocessorReply r;
    // Nothing has been written at 0x160000 yet, so the result is 1 and no restart is asked for.
    // The same request passes once two bytes are there.
    EXPECT_EQ(b.vendor({0xF8, 15, 0x00, 0x00, 0x16, 0x00}, &r), (Bytes{0x00, 0x03, 0xF8, 15, 1}));
    EXPECT_EQ(r.action, BoardAction::None);
    b.vendor({0x2B, 0x16, 0x00, 0x00, 0x00, 0x02, 0x12, 0x34});
    EXPECT_EQ(b.vendor({0xF8, 15, 0x00, 0x00, 0x16, 0x00}, &r), (Bytes{0x00, 0x03, 0xF8, 15, 0}));
    EXPECT_EQ(r.action, BoardAction::Reboot);
    b.co.onReboot();
    // The restart dropped the agreed version, and without a new handshake the record could not be
    // read.
    b.co.onZigbee({0x00, 0x00, 0x00, 13});
    EXPECT_EQ(le(b.record(), 12, 4), 0x07040301u);
    // One install raises the version in both records, as they describe the same board.
    EXPECT_EQ(le(b.threadRecord(), 8, 4), 0x07040301u);
}

TEST(SimNcp, SecureElementAndBootloaderInstalls) {
    Board b(Settings{{"install.se_version", "0x00030000"}});
    b.vendor({0x2B, 0x16, 0x00, 0x00, 0x00, 0x01, 0x55});
    CoprocessorReply r;
    EXPECT_EQ(b.vendor({0xF8, 12, 0x00, 0x00, 0x16, 0x00}, &r).at(4), 0);
    EXPECT_EQ(r.action, BoardAction::Reboot);
    // The bootloader install is a command of its own and answers with the bare status, without a
    // result byte. It uses the image staged for the install before it.
    EXPECT_EQ(b.vendor({0xF4, 0x00, 0x00, 0x16, 0x00}, &r), (Bytes{0x00, 0x01, 0xF4}));
    EXPECT_EQ(r.action, BoardAction::Reboot);
    // The new versions show as soon as the installs are answered. No onReboot was called, so the
    // agreed EZSP version still holds for this read.
    const Bytes rec = b.record();
    EXPECT_EQ(be(rec, 49, 4), 0x00030000u);
    EXPECT_EQ(be(rec, 40, 4), 0x02040003u);
}

TEST(SimNcp, InstallOutcomes) {
    // "vanish" installs the new version but asks for the board to disappear, while "same" restarts
    // it with the old version.
    for (const auto& [result, action, version] :
         {std::tuple{"vanish", BoardAction::Vanish, 0x07040301u},
          std::tuple{"same", BoardAction::Reboot, 0x07040300u}}) {
        Board b(Settings{{"install.result", result}});
        b.vendor({0x2B, 0x16, 0x00, 0x00, 0x00, 0x01, 0x55});
        CoprocessorReply r;
        b.vendor({0xF8, 15, 0x00, 0x00, 0x16, 0x00}, &r);
        EXPECT_EQ(r.action, action) << result;
        // The simulated object still answers after Vanish, since acting on the action is left to
        // its caller.
        EXPECT_EQ(le(b.record(), 12, 4), version) << result;
    }
    Board refusing(Settings{{"install.result", "refuse"}});
    refusing.vendor({0x2B, 0x16, 0x00, 0x00, 0x00, 0x01, 0x55});
    // An image is staged here, so the refusal comes from the setting and not from empty flash.
    EXPECT_EQ(refusing.vendor({0xF8, 15, 0x00, 0x00, 0x16, 0x00}).at(4), 1);
}

TEST(SimNcp, SoftResetInstallsAnImageStagedAtTheFallbackAddress) {
    Board b;
    CoprocessorReply r;
    b.vendor({0x08}, &r);
    EXPECT_EQ(r.action, BoardAction::Reboot);
    b.co.onReboot();
    b.co.onZigbee({0x00, 0x00, 0x00, 13});
    // The first reset found nothing at 0x78000, so the version has not moved. This is the baseline
    // for the staged case below.
    EXPECT_EQ(le(b.record(), 12, 4), 0x07040300u);
    b.vendor({0x2B, 0x07, 0x80, 0x00, 0x00, 0x01, 0x55});
    b.vendor({0x2B, 0x07, 0x80, 0x01, 0x00, 0x01, 0x66});
    b.vendor({0x08}, &r);
    EXPECT_EQ(r.action, BoardAction::Reboot);
    EXPECT_EQ(le(b.record(), 12, 4), 0x07040301u);

    Board silent(Settings{{"ncp.reset_reply", "0"}});
    // Sent directly and not through vendor, which expects exactly one reply frame and would fail
    // on silence.
    const auto quiet = silent.co.onZigbee(custom(1, {0x08}));
    EXPECT_TRUE(quiet.frames.empty());
    EXPECT_EQ(quiet.action, BoardAction::Reboot);
}

TEST(SimRcp, VersionsAndProbe) {
    Coprocessors co({});
    EXPECT_EQ(co.onSpinel({0x81, 0x02, 0x01}).frames.at(0), (Bytes{0x81, 0x06, 0x01, 4, 3}));
    const Bytes ncp = co.onSpinel({0x81, 0x02, 0x02}).frames.at(0);
    // rfind with position 0 tests for a prefix. The text starts at offset 3, after header, command
    // and a one-byte key.
    EXPECT_EQ(std::string(ncp.begin() + 3, ncp.end()).rfind("SL-OPENTHREAD/", 0), 0u);
    Bytes probe = {0x81, 0x06, 0x80, 0x78};
    // The identifier is appended without its terminating zero, which is why the whole reply is 4 +
    // 32 bytes.
    for (const char* c = ulx::kFirmwareProbeId; *c; ++c) probe.push_back(*c);
    EXPECT_EQ(co.onSpinel({0x81, 0x02, 0x80, 0x78}).frames.at(0), probe);
    EXPECT_EQ(probe.size(), 4u + 32u);

    // A generic RCP knows neither vendor key and answers both with the last-status property, key
    // 0, and status 13, property not found. Standard properties still work.
    Coprocessors generic(Settings{{"profile", "generic-rcp"}});
    EXPECT_EQ(generic.onSpinel({0x81, 0x02, 0x80, 0x78}).frames.at(0),
              (Bytes{0x81, 0x06, 0x00, 13}));
    EXPECT_EQ(generic.onSpinel({0x81, 0x02, 0x81, 0x78}).frames.at(0),
              (Bytes{0x81, 0x06, 0x00, 13}));
    EXPECT_EQ(generic.onSpinel({0x81, 0x02, 0x01}).frames.at(0), (Bytes{0x81, 0x06, 0x01, 4, 3}));
    Coprocessors short_probe(Settings{{"rcp.probe", "short"}});
    EXPECT_EQ(short_probe.onSpinel({0x81, 0x02, 0x80, 0x78}).frames.at(0).size(), 4u + 31u);
}

TEST(SimRcp, FlashWriteAndInstalls) {
    Board b;
    const Bytes write = {0x81, 0x03, 0x82, 0x78, 0x00, 0x80, 0x07, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(b.co.onSpinel(write).frames.at(0), (Bytes{0x81, 0x06, 0x00, 0x00}));
    // Written through the RCP and read through the NCP, which shows that the two share one flash.
    EXPECT_EQ(b.vendor({0x2A, 0x07, 0x80, 0x00, 0x00, 0x04}),
              (Bytes{0x00, 0x05, 0x2A, 0xAA, 0xBB, 0xCC, 0xDD}));
    // Bootloader install from the written address.
    const auto boot = b.co.onSpinel({0x81, 0x03, 0x85, 0x78, 0x00, 0x80, 0x07, 0x00});
    EXPECT_EQ(boot.frames.at(0), (Bytes{0x81, 0x06, 0x00, 0x00}));
    EXPECT_EQ(boot.action, BoardAction::Reboot);
    // The bootloader version is low byte first in this record, whereas the Zigbee record stores it
    // high byte first.
    EXPECT_EQ(le(b.threadRecord(), 12, 4), 0x02040003u);
    // Nothing staged at 0x1000: a failure status, no restart.
    const auto none = b.co.onSpinel({0x81, 0x03, 0x88, 0x78, 0x00, 0x10, 0x00, 0x00});
    EXPECT_EQ(none.frames.at(0), (Bytes{0x81, 0x06, 0x00, 0x01}));
    EXPECT_EQ(none.action, BoardAction::None);
    // A short address is an invalid argument.
    EXPECT_EQ(b.co.onSpinel({0x81, 0x03, 0x84, 0x78, 0x00}).frames.at(0),
              (Bytes{0x81, 0x06, 0x00, 0x03}));
}

TEST(SimRcp, SoftResetAnnouncesASoftwareReset) {
    Coprocessors co({});
    const auto r = co.onSpinel({0x81, 0x03, 0x83, 0x78});
    // The header is 0x80, with transaction id 0, and not the request's 0x81: the frame announces a
    // reset instead of answering the request. 0x72 is the status for a software reset.
    EXPECT_EQ(r.frames.at(0), (Bytes{0x80, 0x06, 0x00, 0x72}));
    EXPECT_EQ(r.action, BoardAction::Reboot);
    EXPECT_EQ(co.onSpinel({0x80, 0x01}).frames.at(0), (Bytes{0x80, 0x06, 0x00, 0x72}));
}

TEST(SimRcp, UartAndRailModem) {
    Coprocessors co({});
    // 00 10 0E 00 is 0xE1000, or 921600. As on the NCP, the speed waits for the soft reset.
    EXPECT_EQ(co.onSpinel({0x81, 0x03, 0x86, 0x78, 0x00, 0x10, 0x0E, 0x00}).frames.at(0),
              (Bytes{0x81, 0x06, 0x00, 0x00}));
    const auto reset = co.onSpinel({0x81, 0x03, 0x83, 0x78});
    EXPECT_EQ(reset.action, BoardAction::SetBaud);
    EXPECT_EQ(reset.baud, 921600u);
    EXPECT_EQ(co.onSpinel({0x81, 0x03, 0x86, 0x78, 0x01, 0x00, 0x00, 0x00}).frames.at(0),
              (Bytes{0x81, 0x06, 0x00, 0x03}));
    EXPECT_EQ(co.onSpinel({0x81, 0x03, 0x87, 0x78, 5, 245, 15, 10, 1, 2, 3, 4}).frames.at(0),
              (Bytes{0x81, 0x06, 0x00, 0x00}));
    // The same key with only two of its parameters is an invalid argument, status 3.
    EXPECT_EQ(co.onSpinel({0x81, 0x03, 0x87, 0x78, 5, 245}).frames.at(0),
              (Bytes{0x81, 0x06, 0x00, 0x03}));
}

TEST(SimRcp, RailTestStartsAtTheSoftReset) {
    Coprocessors co({});
    EXPECT_EQ(co.onSpinel({0x81, 0x03, 0x87, 0x78, 5, 249, 15, 180, 0, 0, 0x01, 0xF4}).frames.at(0),
              (Bytes{0x81, 0x06, 0x00, 0x00}));
    const auto reset = co.onSpinel({0x81, 0x03, 0x83, 0x78});
    // A pending radio test turns the reset's action from Reboot into RailTest and hands over the
    // stored parameters in rail.
    EXPECT_EQ(reset.action, BoardAction::RailTest);
    EXPECT_EQ(reset.rail.mode, 5);
    EXPECT_EQ(reset.rail.region, 249);
    EXPECT_EQ(reset.rail.channel, 15);
    // 180 doesn't fit a signed byte, where it would read as -76, so the power has to be carried
    // unsigned.
    EXPECT_EQ(reset.rail.power, 180);
    // 00 00 01 F4 read high byte first is 500, unlike the low-byte-first speeds on the same
    // protocol.
    EXPECT_EQ(reset.rail.duration_ms, 500u);
    // The test is over once the board has restarted: the next reset is a plain one.
    co.onReboot();
    EXPECT_EQ(co.onSpinel({0x81, 0x03, 0x83, 0x78}).action, BoardAction::Reboot);

    // Through the NCP as well, and refused when the board is set to.
    Board b;
    EXPECT_EQ(b.vendor({0xF8, 11, 1, 245, 11, 10, 0, 0, 0x03, 0xE8}).at(4), 0);
    CoprocessorReply r;
    b.vendor({0x08}, &r);
    EXPECT_EQ(r.action, BoardAction::RailTest);
    EXPECT_EQ(r.rail.duration_ms, 1000u);
    Coprocessors refusing(Settings{{"rail.refuse", "1"}});
    EXPECT_EQ(refusing.onSpinel({0x81, 0x03, 0x87, 0x78, 5, 249, 15, 180, 0, 0, 0, 0}).frames.at(0),
              (Bytes{0x81, 0x06, 0x00, 0x03}));
    // A refused test must leave nothing pending, so the reset stays a plain one.
    EXPECT_EQ(refusing.onSpinel({0x81, 0x03, 0x83, 0x78}).action, BoardAction::Reboot);
}

TEST(SimRcp, UartSpeedsTakenButNeverUsedOrAnySpeed) {
    // Taken, but the board restarts at its old speed.
    Coprocessors stay(Settings{{"uart.stay", "1"}});
    EXPECT_EQ(stay.onSpinel({0x81, 0x03, 0x86, 0x78, 0x00, 0x84, 0x03, 0x00}).frames.at(0),
              (Bytes{0x81, 0x06, 0x00, 0x00}));
    // The accepted 230400 is dropped at the reset: the action is Reboot, not SetBaud.
    EXPECT_EQ(stay.onSpinel({0x81, 0x03, 0x83, 0x78}).action, BoardAction::Reboot);
    // A speed no host driver sets (12345) is refused, unless the board takes any speed.
    const Bytes odd{0x81, 0x03, 0x86, 0x78, 0x39, 0x30, 0x00, 0x00};
    EXPECT_EQ(Coprocessors({}).onSpinel(odd).frames.at(0), (Bytes{0x81, 0x06, 0x00, 0x03}));
    Coprocessors any(Settings{{"uart.any", "1"}});
    EXPECT_EQ(any.onSpinel(odd).frames.at(0), (Bytes{0x81, 0x06, 0x00, 0x00}));
    const auto reset = any.onSpinel({0x81, 0x03, 0x83, 0x78});
    EXPECT_EQ(reset.action, BoardAction::SetBaud);
    EXPECT_EQ(reset.baud, 12345u);
}

TEST(SimRcp, MalformedAndUnknownRequests) {
    Coprocessors co({});
    EXPECT_TRUE(co.onSpinel({}).frames.empty());
    // 0x01 lacks the high bit that marks a Spinel header, so the frame gets no answer at all, not
    // even an error status.
    EXPECT_TRUE(co.onSpinel({0x01, 0x02, 0x01}).frames.empty());
    // 0x80 says that another byte of the packed key follows, but the frame ends there: status 9, a
    // parse error.
    EXPECT_EQ(co.onSpinel({0x81, 0x02, 0x80}).frames.at(0), (Bytes{0x81, 0x06, 0x00, 9}));
    // 0x83 0x01 is key 131, which the board doesn't know. The reply repeats the request's header,
    // 0x82.
    EXPECT_EQ(co.onSpinel({0x82, 0x02, 0x83, 0x01}).frames.at(0), (Bytes{0x82, 0x06, 0x00, 13}));
    EXPECT_EQ(co.onSpinel({0x81, 0x09}).frames.at(0), (Bytes{0x81, 0x06, 0x00, 5}));
}

TEST(SimNcp, FaultyResponses) {
    const Bytes read = {0x2A, 0xFF, 0xFF, 0x00, 0x00, 49};
    // Builds a fresh co-processor for each fault and sends the same read with sequence number 7,
    // so a difference from the good frame is due to the fault.
    auto first = [&](const char* fault) {
        Coprocessors co(Settings{{"ncp.fault", fault}});
        co.onZigbee({0x00, 0x00, 0x00, 13});
        const auto r = co.onZigbee(custom(7, read));
        return r.frames.empty() ? Bytes{} : r.frames[0];
    };
    const Bytes good = first("none");
    // The checks below index up to 7. Offset 5 holds the status, 6 the length and 7 the echo.
    ASSERT_GE(good.size(), 8u);
    EXPECT_EQ(first("seq")[0], 8);
    // Offset 4 is the high byte of the frame id, so the reply claims to be 0x0147 instead of
    // 0x0047.
    EXPECT_EQ(first("frame_id")[4], 0x01);
    EXPECT_EQ(first("length")[6], good[6] + 1);
    // 0xD5 is 0x2A with every bit inverted.
    EXPECT_EQ(first("echo")[7], 0xD5);
    EXPECT_TRUE(first("silent").empty());
}

TEST(SimRcp, FaultyReplies) {
    Coprocessors key(Settings{{"rcp.fault", "key"}});
    // The fault raises the reply's key by one: 1 becomes 2 here, and the status key 0 becomes 1
    // below.
    EXPECT_EQ(key.onSpinel({0x81, 0x02, 0x01}).frames.at(0), (Bytes{0x81, 0x06, 0x02, 4, 3}));
    EXPECT_EQ(key.onSpinel({0x81, 0x03, 0x86, 0x78, 0x00, 0xC2, 0x01, 0x00}).frames.at(0),
              (Bytes{0x81, 0x06, 0x01, 0x00}));
    Coprocessors cut(Settings{{"rcp.fault", "short"}});
    // The last byte of the reply is cut off, so the minor version is missing.
    EXPECT_EQ(cut.onSpinel({0x81, 0x02, 0x01}).frames.at(0), (Bytes{0x81, 0x06, 0x01, 4}));
    Coprocessors silent(Settings{{"rcp.fault", "silent"}});
    EXPECT_TRUE(silent.onSpinel({0x81, 0x02, 0x01}).frames.empty());
}

TEST(SimRcp, PackedIntegers) {
    EXPECT_EQ(spinelPack(0x7F), (Bytes{0x7F}));
    EXPECT_EQ(spinelPack(0x80), (Bytes{0x80, 0x01}));
    // Seven bits go into each byte, lowest first, and the high bit says that more follow. The low
    // seven bits of 0x3C00 are zero, giving 0x80, and the rest is 0x78.
    EXPECT_EQ(spinelPack(0x3C00), (Bytes{0x80, 0x78}));
    size_t pos = 0;
    // 0x01 + 0x78 * 128 = 0x3C01. The trailing 0x05 isn't part of the number, so pos stops at 2.
    EXPECT_EQ(spinelUnpack({0x81, 0x78, 0x05}, &pos), 0x3C01u);
    EXPECT_EQ(pos, 2u);
}

TEST(SimSettings, BadValuesAreRefusedAndOtherKeysLeftAlone) {
    EXPECT_THROW(Coprocessors(Settings{{"board.lock", "abc"}}), std::invalid_argument);
    // The lock is a single byte in the record, so 256 is one too many.
    EXPECT_THROW(Coprocessors(Settings{{"board.lock", "256"}}), std::invalid_argument);
    EXPECT_THROW(Coprocessors(Settings{{"ncp.nonsense", "1"}}), std::invalid_argument);
    EXPECT_THROW(Coprocessors(Settings{{"profile", "nonsense"}}), std::invalid_argument);
    EXPECT_THROW(Coprocessors(Settings{{"board.sn", "0011"}}), std::invalid_argument);
    // A key with a foreign prefix such as cpc. is passed over, whereas an unknown key under ncp.
    // throws.
    EXPECT_NO_THROW(Coprocessors(Settings{{"cpc.security", "1"}, {"board.family", "0xFF"}}));
    EXPECT_NE(Coprocessors::help().find("board.zigbee_len"), std::string::npos);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// Whatever arrives, the co-processors answer within bounds or stay silent, and never fail.
TEST(SimRobustness, RandomFramesAreAnsweredOrIgnored) {
    // A fixed seed gives the same frames on each run, so a failure can be repeated. It must not be
    // zero, or the shifts and XORs would yield zero forever.
    uint32_t x = 0x12345678;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    Coprocessors co(Settings{});
    co.onZigbee({0x00, 0x00, 0x00, 13});
    for (int i = 0; i < 20000; ++i) {
        Bytes f(next() % 24);
        for (auto& b : f) b = static_cast<uint8_t>(next());
        // Every second frame long enough gets a valid extended header, as pure noise would seldom
        // get past the header checks to the commands.
        if (i % 2 == 0 && f.size() >= 5) {
            f[1] = 0x00;
            f[2] = 0x01;
            f[3] = (i % 4 == 0) ? 0x47 : f[3];
            f[4] = 0x00;
            // Makes the length byte match the payload: a 9-byte frame gets 3 at offset 5 for the
            // bytes at 6 to 8. For a 5-byte frame the remainder is 0, which keeps the write inside
            // the frame.
            if (f[3] == 0x47) f[5 % f.size()] = static_cast<uint8_t>(f.size() - 6);
        }
        const auto z = co.onZigbee(f);
        for (const auto& r : z.frames) EXPECT_LT(r.size(), 128u);
        if (z.action != BoardAction::None) co.onReboot();
        // Restarts drop the agreed version, so it is renewed every 50 rounds. Otherwise most later
        // Zigbee frames would be refused before their command is looked at.
        if (i % 50 == 0) co.onZigbee({0x00, 0x00, 0x00, 13});
        // Forces the top two bits to 10, as in a Spinel header, and keeps the random lower six.
        if (!f.empty()) f[0] = 0x80 | (f[0] & 0x3F);
        const auto s = co.onSpinel(f);
        EXPECT_LE(s.frames.size(), 1u);
        if (s.action != BoardAction::None) co.onReboot();
    }
}

}  // namespace
}  // namespace sim
