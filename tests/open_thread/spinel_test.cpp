/*
 * Checks the SpinelProtocolInterface client against a scripted transport, with no hardware. A test
 * queues raw reply bytes in `replies`, makes one call, then compares the frames kept in `sent` or
 * the fields of the returned SpinelResult. The packed-integer tests come first because command and
 * key numbers in the frames use that coding. The later tests build on one another: general reply
 * decoding, then the extra checks that getProp, setProp and reset put on top of it, and last the
 * text form of a result.
 */
#include "open_thread/spinel.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "open_thread/fake_rcp.h"

namespace ulx::open_thread {
namespace {

using Spinel = SpinelProtocolInterface;

using ScriptedSpinelTransport = fakes::FakeRcp;

// Seven bits go in each byte, lowest group first, and 0x80 marks that another byte follows. So
// 0x3C01 splits into 0x01 and 0x78 and is packed as 81 78. The cases sit on both sides of the
// points where the length grows, 0x7F/0x80 and 0x3FFF/0x4000.
TEST(SpinelPacked, EncodeGoldenValues) {
    struct Case {
        uint64_t value;
        Bytes packed;
    };
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {0x7F, {0x7F}},
        {0x80, {0x80, 0x01}},
        {0x3C00, {0x80, 0x78}},
        {0x3C01, {0x81, 0x78}},
        {0x3FFF, {0xFF, 0x7F}},
        {0x4000, {0x80, 0x80, 0x01}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Spinel::_encode(c.value), c.packed) << c.value;
        const auto decoded = Spinel::_decode(c.packed);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->value, c.value);
        EXPECT_TRUE(decoded->rest.empty());
    }
}

TEST(SpinelPacked, DecodeReturnsTheRestAndSurvivesOddInput) {
    EXPECT_FALSE(Spinel::_decode({}));
    auto d = Spinel::_decode(Bytes{0x81, 0x78, 0xAA, 0xBB});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, 0x3C01u);
    EXPECT_EQ(d->rest, (Bytes{0xAA, 0xBB}));
    // A continuation bit on the last byte: the value so far, nothing after.
    d = Spinel::_decode(Bytes{0x81});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, 1u);
    EXPECT_TRUE(d->rest.empty());
    // Far more groups than 64 bits hold.
    d = Spinel::_decode(Bytes(40, 0xFF));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->rest.empty());
    // 64 bits in groups of seven need ten bytes, the last of which carries a single bit.
    EXPECT_EQ(Spinel::_encode(UINT64_MAX).size(), 10u);
    EXPECT_EQ(Spinel::_decode(Spinel::_encode(UINT64_MAX))->value, UINT64_MAX);
}

// No reply is queued, so the calls themselves fail, but each frame is still recorded. A property
// frame is header, command, packed key, then the value: 81 02 81 78 asks for key 0x3C01. Reset
// uses header 0x80 and carries no key.
TEST(SpinelRequests, WorkedExampleFrames) {
    ScriptedSpinelTransport t;
    Spinel spinel(t);
    spinel.getProp(Spinel::SPINEL_PROP_VENDOR_BOARD_INFO);
    spinel.getProp(Spinel::PROP_PROTOCOL_VERSION, {}, 2);
    spinel.reset();
    Bytes value{0x00, 0x80, 0x07, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
    spinel.setProp(Spinel::SPINEL_PROP_VENDOR_FLASH, value);
    ASSERT_EQ(t.sent.size(), 4u);
    EXPECT_EQ(t.sent[0], (Bytes{0x81, 0x02, 0x81, 0x78}));
    EXPECT_EQ(t.sent[1], (Bytes{0x81, 0x02, 0x01}));
    EXPECT_EQ(t.sent[2], (Bytes{0x80, 0x01}));
    EXPECT_EQ(t.sent[3],
              (Bytes{0x81, 0x03, 0x82, 0x78, 0x00, 0x80, 0x07, 0x00, 0xAA, 0xBB, 0xCC, 0xDD}));
}

// The table separates three kinds of short reply. Two bytes or none give STATUS_WRONG_LEN, while
// three or more with nothing left after the command and key give STATUS_PAYLOAD_NONE and no key. A
// key is split off only for command 6; for command 7 the bytes 00 01 stay together as the payload.
TEST(SpinelRequests, ReplyDecoding) {
    struct Case {
        Bytes reply;
        int status;
        std::optional<uint64_t> key;
        std::optional<Bytes> payload;
    };
    const Case cases[] = {
        {{0x81, 0x06, 0x01, 0x04, 0x03}, STATUS_SUCCESS, 1, Bytes{0x04, 0x03}},
        {{0x81, 0x06, 0x00}, STATUS_PAYLOAD_NONE, std::nullopt, std::nullopt},
        {{0x81, 0x06, 0x81, 0x78}, STATUS_PAYLOAD_NONE, std::nullopt, std::nullopt},
        {{0x81, 0x06}, STATUS_WRONG_LEN, std::nullopt, std::nullopt},
        {{}, STATUS_WRONG_LEN, std::nullopt, std::nullopt},
        {{0x81, 0x86, 0x80}, STATUS_PAYLOAD_NONE, std::nullopt, std::nullopt},
        {{0x81, 0x07, 0x00, 0x01}, STATUS_SUCCESS, std::nullopt, Bytes{0x00, 0x01}},
    };
    for (const auto& c : cases) {
        ScriptedSpinelTransport t;
        Spinel spinel(t);
        t.replies.push_back(c.reply);
        const SpinelResult r =
            spinel._send_cmd(Spinel::HEADER_DEFAULT, Spinel::CMD_PROP_VALUE_GET, Bytes{0x01});
        EXPECT_EQ(r.status, c.status);
        // An empty reply still counts as received, so `raw` holds an empty value here and not
        // nullopt.
        EXPECT_EQ(r.raw, c.reply);
        EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(r.payload, c.payload);
    }
}

// With nothing queued the transport fails. That shows as STATUS_CPC with no `raw` at all, and
// reset, which returns only a bool, gives false.
TEST(SpinelRequests, TransportFailurePassesThrough) {
    ScriptedSpinelTransport t;
    Spinel spinel(t);
    const SpinelResult r = spinel.getProp(Spinel::PROP_NCP_VERSION);
    EXPECT_EQ(r.status, STATUS_CPC);
    EXPECT_FALSE(r.raw);
    EXPECT_FALSE(spinel.reset());
    EXPECT_EQ(spinel.setProp(Spinel::SPINEL_PROP_VENDOR_UART, {}).status, STATUS_CPC);
}

// The length is compared only when the caller passes one: the three-byte payload 04 03 00 fails
// against 2 but passes without it. A reply without a key counts as a key mismatch, and its payload
// is still handed back.
TEST(SpinelGetProp, KeyAndLengthChecks) {
    ScriptedSpinelTransport t;
    Spinel spinel(t);
    t.replies.push_back({0x81, 0x06, 0x01, 0x04, 0x03});
    EXPECT_EQ(spinel.getProp(Spinel::PROP_PROTOCOL_VERSION, {}, 2).status, STATUS_SUCCESS);
    t.replies.push_back({0x81, 0x06, 0x01, 0x04, 0x03, 0x00});
    EXPECT_EQ(spinel.getProp(Spinel::PROP_PROTOCOL_VERSION, {}, 2).status,
              STATUS_WRONG_LEN_PAYLOAD);
    t.replies.push_back({0x81, 0x06, 0x01, 0x04, 0x03, 0x00});
    EXPECT_EQ(spinel.getProp(Spinel::PROP_PROTOCOL_VERSION).status, STATUS_SUCCESS);
    t.replies.push_back({0x81, 0x06, 0x02, 0x04, 0x03});
    EXPECT_EQ(spinel.getProp(Spinel::PROP_PROTOCOL_VERSION).status, STATUS_NO_CMP_KEY);
    t.replies.push_back({0x81, 0x07, 0x00, 0x01});
    const SpinelResult r = spinel.getProp(Spinel::PROP_PROTOCOL_VERSION);
    EXPECT_EQ(r.status, STATUS_NO_CMP_KEY);
    EXPECT_FALSE(r.key);
    EXPECT_EQ(r.payload, (Bytes{0x00, 0x01}));
}

// A set is answered with key 0 and a packed status, not with the key that was written. The bytes
// 80 01 therefore read as status 128, and a nonzero status becomes STATUS_LAST_STATUS. Bytes after
// the status are reported before a wrong key, as 81 07 00 00 shows, and the decoded status is kept
// even when a check fails.
TEST(SpinelSetProp, StatusReplies) {
    struct Case {
        Bytes reply;
        int status;
        std::optional<uint64_t> status_setProp;
    };
    const Case cases[] = {
        {{0x81, 0x06, 0x00, 0x00}, STATUS_SUCCESS, 0},
        {{0x80, 0x06, 0x00, 0x72}, STATUS_LAST_STATUS, 114},
        {{0x81, 0x06, 0x00, 0x00, 0x05}, STATUS_WRONG_LEN_PAYLOAD, 0},
        {{0x81, 0x06, 0x00, 0x80, 0x01}, STATUS_LAST_STATUS, 128},
        {{0x81, 0x06, 0x01, 0x00}, STATUS_NO_CMP_KEY, 0},
        {{0x81, 0x07, 0x00}, STATUS_NO_CMP_KEY, 0},
        {{0x81, 0x07, 0x00, 0x00}, STATUS_WRONG_LEN_PAYLOAD, 0},
        {{0x81, 0x06, 0x00}, STATUS_PAYLOAD_NONE, std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedSpinelTransport t;
        Spinel spinel(t);
        t.replies.push_back(c.reply);
        const SpinelResult r = spinel.setProp(Spinel::SPINEL_PROP_VENDOR_UART, {});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.status_setProp, c.status_setProp);
    }
}

// The status 0x72, which setProp would report as an error, is good enough for reset; only a reply
// too short to decode fails it.
TEST(SpinelReset, AnyDecodableReplyWillDo) {
    ScriptedSpinelTransport t;
    Spinel spinel(t);
    t.replies.push_back({0x80, 0x06, 0x00, 0x72});
    EXPECT_TRUE(spinel.reset());
    t.replies.push_back({0x80, 0x06});
    EXPECT_FALSE(spinel.reset());
}

// An empty payload prints as [] and a missing one as [NONE], while an unset key or status_setProp
// is left out of the line altogether.
TEST(SpinelResultText, OneLine) {
    SpinelResult r;
    r.status = STATUS_LAST_STATUS;
    r.raw = Bytes{0x81, 0x06, 0x00, 0x01};
    r.payload = Bytes{};
    r.key = 0;
    r.status_setProp = 1;
    const std::string text = spinelResultToText(r);
    EXPECT_EQ(text, "status: 11, raw: [81 06 00 01], payload: [], key: 0x0, status_setProp: 1");
    EXPECT_EQ(spinelResultToText(SpinelResult{STATUS_CPC, {}, {}, {}, {}}),
              "status: 12, raw: [NONE], payload: [NONE]");
}

}  // namespace
}  // namespace ulx::open_thread
