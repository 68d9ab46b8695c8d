/*
 * Tests the EZSP layer from frame bytes up to the command class, with no hardware. The frame tests
 * call the builders and parsers directly; the class tests put a scripted transport under
 * EzspClass, queue a reply, run one call and then compare the status, the recorded bytes and the
 * sequence number. The sequence number is the state that links calls: it moves on with each
 * accepted write, wraps at 256 and restarts after a successful reset.
 */
#include "zigbee/ezsp.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>

namespace ulx::zigbee {
namespace {

// A transport that records every frame written and answers from a script. Without a script
// entry, a data frame echoing the command's sequence number and frame ID is returned.
class ScriptedEzspTransport : public EzspTransport {
  public:
    bool connect(const std::string&, uint32_t) override { return true; }
    bool disconnect() override { return true; }
    bool reset() override {
        ++resets;
        return reset_ok;
    }
    // A refused frame is not recorded, so written holds just what the transport accepted.
    bool write(const Bytes& frame) override {
        if (!accept_writes) return false;
        written.push_back(frame);
        return true;
    }
    EzspTransportResponse response() override {
        ++responses;
        // Scripted replies go out unchanged. A test must therefore put the sequence number and
        // frame ID it wants into the bytes itself.
        if (!script.empty()) {
            EzspTransportResponse r = script.front();
            script.pop_front();
            return r;
        }
        // Needs an earlier write of at least five bytes. The version frame has four and no
        // last[4], so a test whose version frame is accepted has to script the answer.
        const Bytes& last = written.back();
        Bytes frame{last[0], 0x80, 0x01, last[3], last[4]};
        return EzspTransportResponse{EMBER_SUCCESS, FRAME_TYPE_DATA, frame};
    }

    static EzspTransportResponse data(const Bytes& frame) {
        return EzspTransportResponse{EMBER_SUCCESS, FRAME_TYPE_DATA, frame};
    }

    std::vector<Bytes> written;
    std::deque<EzspTransportResponse> script;
    bool accept_writes = true;
    bool reset_ok = true;
    int resets = 0;
    int responses = 0;
};

TEST(EzspFrames, VersionAndCommandFramesHaveTheirLayouts) {
    // The version frame is sequence, two zero bytes and the wanted protocol version. The command
    // frame below has 0x00, 0x01 after the sequence, then the frame ID with its low byte first:
    // 0x0104 becomes 0x04, 0x01.
    EXPECT_EQ(ezspBuildVersionFrame(7, 13), (Bytes{0x07, 0x00, 0x00, 0x0D}));
    EXPECT_EQ(ezspBuildCommandFrame(0x21, EZSP_GET_MFG_TOKEN, Bytes{0x01}),
              (Bytes{0x21, 0x00, 0x01, 0x0B, 0x00, 0x01}));
    EXPECT_EQ(ezspBuildCommandFrame(0, EZSP_RESET_NODE, {}), (Bytes{0x00, 0x00, 0x01, 0x04, 0x01}));
}

TEST(EzspFrames, ShortFramesDoNotParse) {
    // Four bytes are one short of the header: sequence, two control bytes and a two-byte frame ID.
    EXPECT_FALSE(ezspParseResponseHeader(Bytes{1, 2, 3, 4}));
    const auto header = ezspParseResponseHeader(Bytes{9, 0xFF, 0xFE, 0x47, 0x01});
    ASSERT_TRUE(header);
    EXPECT_EQ(header->sequence, 9);
    EXPECT_EQ(header->frame_id, 0x0147);
    // Six bytes lack the high byte of the stack version. With the seventh, 0x30, 0x74 reads as
    // 0x7430.
    EXPECT_FALSE(ezspParseVersionResponse(Bytes{0, 0, 0, 13, 2, 0x30}));
    const auto version = ezspParseVersionResponse(Bytes{0, 0x80, 0, 13, 2, 0x30, 0x74});
    ASSERT_TRUE(version);
    EXPECT_EQ(version->protocol_version, 13);
    EXPECT_EQ(version->stack_type, 2);
    EXPECT_EQ(version->stack_version, 0x7430);
}

TEST(EzspFrameIds, TableHasEveryNameOnceWithDistinctValues) {
    size_t count = 0;
    const EzspFrameIdName* table = ezspFrameIdTable(&count);
    EXPECT_EQ(count, 261u);
    std::set<uint16_t> values;
    std::set<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        values.insert(table[i].value);
        names.insert(table[i].name);
    }
    // Sets drop duplicates, so a size equal to count proves that no value and no name occurs
    // twice.
    EXPECT_EQ(values.size(), count);
    EXPECT_EQ(names.size(), count);
    EXPECT_EQ(EZSP_GET_CONFIGURATION_VALUE, 0x52);
    EXPECT_EQ(EZSP_CUSTOM_FRAME_HANDLER, 0x54);
    EXPECT_EQ(EZSP_CUSTOM_FRAME, 0x47);
    EXPECT_EQ(EZSP_SET_RADIO_POWER, 0x99);
    EXPECT_EQ(EZSP_GET_TOKEN_COUNT, 0x0100);
    EXPECT_EQ(EZSP_RESET_NODE, 0x0104);
    EXPECT_STREQ(ezspFrameIdName(0x0B), "EZSP_GET_MFG_TOKEN");
    // An ID without a name gives a null pointer, not an empty string.
    EXPECT_EQ(ezspFrameIdName(0x0105), nullptr);
}

// At 0x77 protocol versions 4 to 12 (and so the versions this tool speaks) have
// becomeTrustCenter; sleepyToSleepyNetworkStart only came with version 14, at 0x0119.
TEST(EzspFrameIds, NamesMatchThePublicReferencesForTheVersionsSpoken) {
    EXPECT_STREQ(ezspFrameIdName(0x77), "EZSP_BECOME_TRUST_CENTER");
    EXPECT_EQ(EZSP_BECOME_TRUST_CENTER, 0x77);
    size_t count = 0;
    const EzspFrameIdName* table = ezspFrameIdTable(&count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_NE(std::string(table[i].name), "EZSP_SLEEPY_TO_SLEEPY_NETWORK_START");
    }
}

// A status byte from the NCP can be 0xFF at most, so codes from 0xF0000 up can share one integer
// with it and never collide.
TEST(ZigbeeStatusCodes, ToolCodesSitAboveEveryByte) {
    EXPECT_EQ(EMBER_SUCCESS, 0u);
    EXPECT_EQ(EMBER_NO_BUFFERS, 0x18u);
    EXPECT_EQ(EMBER_APPLICATION_ERROR_15, 0xFFu);
    EXPECT_EQ(STATUS_CONNECT_FAIL, 0xF0000u);
    EXPECT_EQ(STATUS_WRONG_LENGTH, 0xF0009u);
    EXPECT_EQ(STATUS_CPC, 0xF000Eu);
}

TEST(EzspClassVersion, HandshakeSendsLegacyFrameAndAcceptsEcho) {
    ScriptedEzspTransport t;
    EzspClass ezsp(13, t);
    // A wrong sequence number in the version response does not matter.
    t.script.push_back(ScriptedEzspTransport::data(Bytes{0x55, 0x80, 0x00, 13, 2, 0x00, 0x74}));
    EXPECT_TRUE(ezsp.version());
    ASSERT_EQ(t.written.size(), 1u);
    EXPECT_EQ(t.written[0], (Bytes{0x00, 0x00, 0x00, 13}));
    // The handshake uses up a sequence number like a command does.
    EXPECT_EQ(ezsp.sequence(), 1);
}

// The last case carries 13 in the version position and is long enough, so the frame type alone
// must cause its refusal.
TEST(EzspClassVersion, FailsOnMismatchShortReplyOrTransportFailure) {
    struct Case {
        EzspTransportResponse reply;
    };
    const Case cases[] = {
        {ScriptedEzspTransport::data(Bytes{0, 0x80, 0, 12, 2, 0, 0x74})},  // other version
        {ScriptedEzspTransport::data(Bytes{0, 0x80, 0, 13, 2, 0})},        // six bytes
        {ScriptedEzspTransport::data(Bytes{})},
        {EzspTransportResponse{STATUS_CPC, std::nullopt, std::nullopt}},
        {EzspTransportResponse{EMBER_SUCCESS, FRAME_TYPE_RST_ACK, Bytes{0, 0, 0, 13, 2, 0, 0}}},
    };
    for (const auto& c : cases) {
        // A fresh pair per case starts the sequence at 0 again, which the check for 1 relies on.
        ScriptedEzspTransport t;
        EzspClass ezsp(13, t);
        t.script.push_back(c.reply);
        EXPECT_FALSE(ezsp.version());
        EXPECT_EQ(ezsp.sequence(), 1);  // the frame was accepted
    }
}

TEST(EzspClassCommand, SuccessReturnsParametersAfterTheHeader) {
    ScriptedEzspTransport t;
    EzspClass ezsp(13, t);
    t.script.push_back(ScriptedEzspTransport::data(Bytes{0, 0x80, 0x01, 0x0B, 0x00, 16, 'A'}));
    // The five header bytes are cut off, so of the seven reply bytes just 16 and 'A' remain.
    const EzspResult r = ezsp.command(EZSP_GET_MFG_TOKEN, Bytes{1});
    EXPECT_EQ(r.status, EMBER_SUCCESS);
    ASSERT_TRUE(r.data);
    EXPECT_EQ(*r.data, (Bytes{16, 'A'}));
    EXPECT_EQ(t.written[0], (Bytes{0x00, 0x00, 0x01, 0x0B, 0x00, 0x01}));

    // A response of just the header gives empty data.
    const EzspResult empty = ezsp.command(EZSP_NOP, {});
    EXPECT_EQ(empty.status, EMBER_SUCCESS);
    ASSERT_TRUE(empty.data);
    EXPECT_TRUE(empty.data->empty());
}

// Both control bytes are 0xFF here, unlike in the other replies, and the command must still
// succeed.
TEST(EzspClassCommand, FrameControlBytesAreNotTested) {
    ScriptedEzspTransport t;
    EzspClass ezsp(13, t);
    t.script.push_back(ScriptedEzspTransport::data(Bytes{0, 0xFF, 0xFF, 0x47, 0x00, 0x00}));
    EXPECT_EQ(ezsp.command(EZSP_CUSTOM_FRAME, {}).status, EMBER_SUCCESS);
}

// The second case has both fields wrong and must report the frame ID, which fixes the order of the
// two checks. A new EzspClass sends sequence 0, so 0x01 in the first byte is the mismatch.
TEST(EzspClassCommand, FrameIdIsTestedBeforeSequence) {
    struct Case {
        Bytes reply;
        uint32_t status;
    };
    const Case cases[] = {
        {{0x01, 0x80, 0x01, 0x47, 0x00}, STATUS_FAIL_FRAME_SEQ},  // right ID, wrong sequence
        {{0x01, 0x80, 0x01, 0x48, 0x00}, STATUS_FAIL_FRAME_ID},   // both wrong
        {{0x00, 0x80, 0x01, 0x47, 0x01}, STATUS_FAIL_FRAME_ID},   // 0x0147 is not 0x0047
        {{0x00, 0x80, 0x01, 0x54, 0x00}, STATUS_FAIL_FRAME_ID},   // an unasked callback
        {{0x00, 0x80, 0x01, 0x47}, STATUS_PAKET_FAIL},            // shorter than the header
        {{}, STATUS_PAKET_FAIL},
    };
    for (const auto& c : cases) {
        ScriptedEzspTransport t;
        EzspClass ezsp(13, t);
        t.script.push_back(ScriptedEzspTransport::data(c.reply));
        const EzspResult r = ezsp.command(EZSP_CUSTOM_FRAME, {});
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.data);
    }
}

// A transport error keeps its own status. A reset acknowledgement has a status to itself, while
// other non-data frames share STATUS_UNEXPECTED_ANSWER.
TEST(EzspClassCommand, TransportOutcomesMapToStatuses) {
    struct Case {
        EzspTransportResponse reply;
        uint32_t status;
    };
    const Case cases[] = {
        {{STATUS_CPC, std::nullopt, std::nullopt}, STATUS_CPC},
        {{STATUS_RESPONSE_TIMOUT, std::nullopt, std::nullopt}, STATUS_RESPONSE_TIMOUT},
        {{EMBER_SUCCESS, FRAME_TYPE_RST_ACK, Bytes{}}, STATUS_RESPONSE_RST_ACK},
        {{EMBER_SUCCESS, FRAME_TYPE_NAK, Bytes{}}, STATUS_UNEXPECTED_ANSWER},
        {{EMBER_SUCCESS, FRAME_TYPE_EMPTY, std::nullopt}, STATUS_UNEXPECTED_ANSWER},
    };
    for (const auto& c : cases) {
        ScriptedEzspTransport t;
        EzspClass ezsp(13, t);
        t.script.push_back(c.reply);
        EXPECT_EQ(ezsp.command(EZSP_NOP, {}).status, c.status);
        EXPECT_EQ(ezsp.sequence(), 1);  // a failure after the write still moves on
    }
}

// The sequence advances on an accepted write, not on an attempt, and no response is fetched for a
// frame that never left.
TEST(EzspClassCommand, RefusedWriteLeavesSequence) {
    ScriptedEzspTransport t;
    EzspClass ezsp(13, t);
    t.accept_writes = false;
    EXPECT_EQ(ezsp.command(EZSP_NOP, {}).status, STATUS_WRITE_FAIL);
    EXPECT_EQ(ezsp.sequence(), 0);
    EXPECT_EQ(t.responses, 0);
    EXPECT_FALSE(ezsp.version());
    EXPECT_EQ(ezsp.sequence(), 0);
}

// The limit is 122 parameter bytes: with the five-byte header that makes 127. One more is refused
// before the write, so neither the recorded frames nor the sequence change.
TEST(EzspClassCommand, ParameterLimits) {
    ScriptedEzspTransport t;
    EzspClass ezsp(13, t);
    EXPECT_EQ(ezsp.command(EZSP_NOP, Bytes(122, 0xAA)).status, EMBER_SUCCESS);
    ASSERT_EQ(t.written.size(), 1u);
    EXPECT_EQ(t.written[0].size(), 127u);
    EXPECT_EQ(ezsp.command(EZSP_NOP, Bytes(123, 0xAA)).status, STATUS_OVERLOW);
    EXPECT_EQ(t.written.size(), 1u);
    EXPECT_EQ(ezsp.sequence(), 1);
}

// A custom frame adds its own length byte: 119 + 1 + 5 = 125 bytes. The limit is tighter than that
// of a plain command, since 120 payload bytes plus the length byte would be 121 parameters and
// still fit there.
TEST(EzspClassCustomFrame, PayloadLimits) {
    ScriptedEzspTransport t;
    EzspClass ezsp(13, t);
    const Bytes payload(119, 0x5A);
    EXPECT_EQ(ezsp.customFrame(payload).status, EMBER_SUCCESS);
    ASSERT_EQ(t.written.size(), 1u);
    EXPECT_EQ(t.written[0].size(), 125u);
    EXPECT_EQ(t.written[0][3], 0x47);
    EXPECT_EQ(t.written[0][4], 0x00);
    EXPECT_EQ(t.written[0][5], 119);
    EXPECT_EQ(Bytes(t.written[0].begin() + 6, t.written[0].end()), payload);

    EXPECT_EQ(ezsp.customFrame(Bytes(120, 0x5A)).status, STATUS_OVERLOW);
    EXPECT_EQ(t.written.size(), 1u);
    // One response for the accepted frame; the refused one asked for none.
    EXPECT_EQ(t.responses, 1);
}

// Frames carry 0 to 255, then 0 again. The transport's default echo copies the sequence byte, so
// the match across the wrap is tested too.
TEST(EzspClassSequence, WrapsAfter256Frames) {
    ScriptedEzspTransport t;
    EzspClass ezsp(13, t);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(ezsp.command(EZSP_NOP, {}).status, EMBER_SUCCESS);
    EXPECT_EQ(ezsp.sequence(), 0);
    EXPECT_EQ(t.written[255][0], 255);
    ASSERT_EQ(ezsp.command(EZSP_NOP, {}).status, EMBER_SUCCESS);
    EXPECT_EQ(t.written[256][0], 0);
}

// Two commands bring the sequence to 2. A failed reset must keep it there, because the other side
// has not restarted its count either.
TEST(EzspClassReset, SuccessRestartsSequenceFailureKeepsIt) {
    ScriptedEzspTransport t;
    EzspClass ezsp(13, t);
    ezsp.command(EZSP_NOP, {});
    ezsp.command(EZSP_NOP, {});
    t.reset_ok = false;
    EXPECT_FALSE(ezsp.reset());
    EXPECT_EQ(ezsp.sequence(), 2);
    t.reset_ok = true;
    EXPECT_TRUE(ezsp.reset());
    EXPECT_EQ(ezsp.sequence(), 0);
}

}  // namespace
}  // namespace ulx::zigbee
