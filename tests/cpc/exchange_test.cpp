// The CPC exchange and the system endpoint against a scripted secondary on a real PTY.
#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto.h"
#include "console/logging.h"
#include "transport/ulx_serialport.h"
#include "cpc/adapters.h"
#include "cpc/cpc.h"
#include "cpc_test_util.h"
#include "open_thread/open_thread.h"
#include "open_thread/status.h"
#include "zigbee/status.h"
#include "support/process.h"

namespace {

using namespace ulx::cpc;
using cpctest::cat;
using cpctest::hex;
using cpctest::iFrame;
using cpctest::sFrame;
using cpctest::sysEnv;
using Step = cpctest::PtyPeer::Step;
using ulx::Bytes;

// Property ids, property values and status words travel as four bytes, low byte first.
Bytes le32(uint32_t v) { return ulx::ulx_int_toarr(v, 4); }

using Link = cpctest::ScriptedLink;

// Acknowledgement of the tool's I-frame with sequence tool_seq plus the property reply.
Bytes propReply(uint8_t tool_seq, uint8_t seq_byte, uint32_t prop, const Bytes& value) {
    // The acknowledgement names the next expected sequence in three bits, so 7 is answered with 0.
    // The reply reuses the tool's number because both sides have sent equally many I-frames on
    // this endpoint in these scripts.
    return cat({sFrame(0, (tool_seq + 1) % 8),
                iFrame(0, tool_seq, sysEnv(6, seq_byte, cat({le32(prop), value})))});
}

Bytes resetReply(uint8_t seq_byte, uint32_t status) {
    // Control 0xC4 marks the unnumbered frame used for resets, so no acknowledgement goes before
    // it and none is expected after it.
    return cpctest::frameOf(0, 0xC4, sysEnv(1, seq_byte, le32(status)));
}

TEST(CpcExchange, WorkedExamplesOverThePortByteByByte) {
    Link link;
    const Bytes spinel_reply = hex("00 03 81 06 00");
    // A step counts the frames the tool sends before its reply. The reset and the request after it
    // are one frame apiece; later steps wait for two, because the acknowledgement of the previous
    // reply goes out first. Replies are written byte by byte, so the reader has to assemble frames
    // from fragments.
    link.peer.start({
        {1, cat({resetReply(0, 0), resetReply(0, 0)}), true},
        {1, propReply(0, 0, CpcClass::PROP_PROTOCOL_VERSION, {0x04}), true},
        {2, propReply(1, 1, 0x100C, {0x05}), true},
        {2, cat({sFrame(12, 1), iFrame(12, 0, spinel_reply)}), true},
    });
    EXPECT_TRUE(link.cpc.systemReset());
    EXPECT_EQ(link.cpc.systemGetProtocolVersion(), "4.0");
    EXPECT_TRUE(link.cpc.conectOpenTredEndPoin());
    OpenTredCpcClass ot(link.cpc);
    ot.send(hex("81 02 03"));
    const auto r = ot.response();
    EXPECT_EQ(r.status, ulx::open_thread::STATUS_SUCCESS);
    // The reply payload starts with a two-byte length, high byte first: 00 03 announces three
    // bytes. The adapter checks and removes it, so raw holds the frame alone.
    EXPECT_EQ(r.raw, hex("81 06 00"));

    const auto frames = link.peer.frames(7);
    ASSERT_EQ(frames.size(), 7u);
    // Flag, endpoint 0, length 6 (four envelope bytes and the FCS), control C4, header checksum,
    // then the envelope: command 1, sequence byte 0, empty body.
    EXPECT_EQ(frames[0], hex("14 00 06 00 C4 34 A6 01 00 00 00 B4 76"));
    // The high half of the control byte carries the frame sequence, 0 here and 1 in the next
    // request. The envelope asks with command 02 for property 1. The later one writes 5 to
    // property 0x100C with command 03 and sequence byte 1.
    EXPECT_EQ(frames[1], hex("14 00 0A 00 08 95 CB 02 00 04 00 01 00 00 00 B3 FF"));
    EXPECT_EQ(frames[2], sFrame(0, 1));
    EXPECT_EQ(frames[3], hex("14 00 0B 00 18 94 EE 03 01 05 00 0C 10 00 00 05 19 D3"));
    EXPECT_EQ(frames[4], sFrame(0, 2));
    EXPECT_EQ(frames[5], cpctest::frameOf(12, 0x00, hex("81 02 03")));  // no length prefix
    EXPECT_EQ(frames[6], sFrame(12, 1));
}

// The name becomes part of the test's name, so it may contain only letters, digits and
// underscores.
struct ReceiveCase {
    const char* name;
    Bytes reply;
    CpcStatus status;
};

class CpcReceive : public ::testing::TestWithParam<ReceiveCase> {};

// The request is the first on its endpoint, so it has sequence 0 and the acknowledgement must say
// 1. Every case differs only in the bytes that come back, which are written in one piece.
TEST_P(CpcReceive, ZigbeeExchangeOutcome) {
    const ReceiveCase& c = GetParam();
    Link link;
    link.peer.start({{1, c.reply}});
    link.cpc._send_zigbee(hex("00 01 02"));
    const CpcResult r = link.cpc._response_zigbee();
    EXPECT_EQ(r.status, c.status) << cpcStatusName(r.status);
    if (c.status == CpcStatus::STATUS_SUCCESS) {
        EXPECT_EQ(r.payload, hex("AA BB CC DD"));
        EXPECT_EQ(link.peer.frames(2).size(), 2u);  // request and acknowledgement
    } else {
        // A failed exchange must not hand out a partial or unverified payload along with its
        // status.
        EXPECT_FALSE(r.payload);
    }
}

// These constants are built at start-up in the order they are written, so this one must stay above
// kAckAndReply, which copies it.
const Bytes kZbReply = iFrame(5, 0, hex("AA BB CC DD"));
const Bytes kAckAndReply = cat({sFrame(5, 1), kZbReply});
// Eight payload bytes and the FCS make a length of 10 and a frame of 17 bytes. The short_body case
// keeps the first 12: the complete header and five bytes after it.
const Bytes kLongFrame = iFrame(5, 0, hex("01 02 03 04 05 06 07 08"));

// The statuses separate how far reception got. Silence and a missing body are time-outs, while a
// header that starts but never completes is a wrong length. A header that failed its checksum
// takes precedence over both once the deadline passes with no good frame behind it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpcReceive,
    ::testing::Values(
        ReceiveCase{"ok", cat({sFrame(5, 1), kZbReply}), CpcStatus::STATUS_SUCCESS},
        ReceiveCase{"noise", cat({hex("00 FF 7E 13"), sFrame(5, 1), hex("55"), kZbReply}),
                    CpcStatus::STATUS_SUCCESS},
        ReceiveCase{"silence", {}, CpcStatus::STATUS_TIMEOUT},
        ReceiveCase{"short_head", hex("14 05 00"), CpcStatus::STATUS_WRONG_LEN},
        // A good header whose length field says 10, then only 5 more bytes.
        ReceiveCase{"short_body", Bytes(kLongFrame.begin(), kLongFrame.begin() + 12),
                    CpcStatus::STATUS_TIMEOUT},
        ReceiveCase{"ack_behind", cat({sFrame(5, 0), kZbReply}), CpcStatus::STATUS_INVALID_ASK},
        ReceiveCase{"other_endpoint", cat({sFrame(12, 1)}), CpcStatus::STATUS_INVALID_ENDPOINT},
        ReceiveCase{"reply_other_endpoint", cat({sFrame(5, 1), iFrame(12, 0, hex("01 02 03 04"))}),
                    CpcStatus::STATUS_INVALID_ENDPOINT},
        // A flag whose header fails its checksum costs one byte: the hunt goes on behind it.
        ReceiveCase{"stray_flag_before_ack", cat({hex("14 33 00 00 00 00 00"), kAckAndReply}),
                    CpcStatus::STATUS_SUCCESS},
        ReceiveCase{"stray_flags_and_header_like_bytes",
                    cat({hex("55 14 14 05 00 14 05 FF 7F 00 12 34"), sFrame(5, 1),
                         hex("14 05 0A 00 00 14 14"), kZbReply}),
                    CpcStatus::STATUS_SUCCESS},
        // A stray flag whose length field promises far more bytes than ever come.
        ReceiveCase{"stray_flag_with_long_length", cat({hex("14 05 FF 7F 00 AA"), kAckAndReply}),
                    CpcStatus::STATUS_SUCCESS},
        // The good frame's own header with a broken checksum is passed over too.
        ReceiveCase{"corrupt_hcs_then_good_frames",
                    cat({hex("14 05 00 00 81 00 00"), kAckAndReply}), CpcStatus::STATUS_SUCCESS},
        ReceiveCase{"stray_flag_before_reply", cat({sFrame(5, 1), hex("14 05"), kZbReply}),
                    CpcStatus::STATUS_SUCCESS},
        // Nothing good behind a bad header before the deadline: the header failure is reported.
        ReceiveCase{"stale_flag_alone", hex("14 33 00 00 00 00 00"),
                    CpcStatus::STATUS_INVALID_CRC_HEADER},
        ReceiveCase{"bad_header_then_partial_header", hex("14 33 00 00 00 00 00 14 05 00 00 81"),
                    CpcStatus::STATUS_INVALID_CRC_HEADER},
        // Any frame type whose ack bits match is taken as the acknowledgement.
        ReceiveCase{"ack_in_iframe", cat({iFrame(5, 0, hex("01 02 03 04")) /*ack 0*/}),
                    CpcStatus::STATUS_INVALID_ASK}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return info.param.name; });

TEST(CpcExchange, FailedAcknowledgementSendsNothingMore) {
    Link link;
    link.peer.start({{1, cat({sFrame(5, 0), kZbReply})}});
    link.cpc._send_zigbee(hex("00"));
    EXPECT_EQ(link.cpc._response_zigbee().status, CpcStatus::STATUS_INVALID_ASK);
    // Asking for two frames with a short wait and getting one shows that the reply behind the bad
    // acknowledgement was not acknowledged.
    EXPECT_EQ(link.peer.frames(2, 0.3).size(), 1u);
    EXPECT_EQ(link.cpc.endpointRecord(5).seq_info, 1);  // the sequence is not taken back
}

TEST(CpcExchange, BytesLeftBetweenExchangesAreDroppedByTheNextHunt) {
    Link link;
    // The four bytes behind the first reply contain no flag byte, so the next exchange must skip
    // them, and the 7E 7E as well, before it finds its acknowledgement. That one says 2, because
    // the second request has sequence 1.
    link.peer.start({
        {1, cat({sFrame(5, 1), kZbReply, hex("00 01 02 FF")})},
        {2, cat({hex("7E 7E"), sFrame(5, 2), iFrame(5, 1, hex("01 02 03 04"))})},
    });
    link.cpc._send_zigbee(hex("00"));
    EXPECT_EQ(link.cpc._response_zigbee().payload, hex("AA BB CC DD"));
    link.cpc._send_zigbee(hex("00"));
    EXPECT_EQ(link.cpc._response_zigbee().payload, hex("01 02 03 04"));
}

TEST(CpcExchange, NoPortMeansNoReply) {
    CpcClass cpc;
    // Sending without a port reports nothing by itself. The failure appears when the response is
    // asked for, as the same time-out that a silent device gives.
    cpc._send_zigbee(hex("00"));
    EXPECT_EQ(cpc._response_zigbee().status, CpcStatus::STATUS_TIMEOUT);
    EXPECT_FALSE(cpc.systemReset());
}

TEST(CpcExchange, OpenThreadEnvelope) {
    Link link;
    // The first prefix announces four bytes but three follow. The second payload has three bytes
    // in total, too few for the envelope, which fails at the link already and not in the adapter.
    link.peer.start({
        {1, cat({sFrame(12, 1), iFrame(12, 0, hex("00 04 81 06 00"))})},
        {2, cat({sFrame(12, 2), iFrame(12, 1, hex("00 00 00"))})},
    });
    OpenTredCpcClass ot(link.cpc);
    ot.send(hex("81 02 03"));
    const auto bad = ot.response();
    // The adapter turns a reply it cannot use into its own protocol's status and leaves raw empty,
    // so callers need not know the link's codes.
    EXPECT_EQ(bad.status, ulx::open_thread::STATUS_CPC);
    EXPECT_FALSE(bad.raw);
    link.cpc._send_open_tred(hex("81 02 03"));
    // A payload of 3 bytes cannot hold the prefix and a frame.
    EXPECT_EQ(link.cpc._response_open_tred().status, CpcStatus::STATUS_WRONG_LEN_PAYLOAD);
}

TEST(CpcAdapters, ZigbeeTransport) {
    Link link;
    link.peer.start({{1, cat({sFrame(5, 1), kZbReply})}});
    ZigbeeCpcClass zb(link.cpc);
    // The adapter does not open anything: the link belongs to the CpcClass passed in, so even a
    // meaningless port name is accepted.
    EXPECT_TRUE(zb.connect("hgghghg", 115200));
    EXPECT_TRUE(zb.reset());
    EXPECT_TRUE(zb.disconnect());
    EXPECT_TRUE(zb.write(hex("00 01 02")));
    const auto ok = zb.response();
    EXPECT_EQ(ok.status, ulx::zigbee::EMBER_SUCCESS);
    EXPECT_EQ(ok.data, hex("AA BB CC DD"));
    EXPECT_EQ(ok.frame_type, ulx::zigbee::FRAME_TYPE_DATA);
    // reset, connect and disconnect sent nothing: only the request and its acknowledgement.
    EXPECT_EQ(link.peer.frames(2).size(), 2u);

    // The script has no step left, so this request goes unanswered and the link's time-out is
    // reported as STATUS_CPC, without data or frame type.
    EXPECT_TRUE(zb.write(hex("00 01 02")));
    const auto silent = zb.response();
    EXPECT_EQ(silent.status, ulx::zigbee::STATUS_CPC);
    EXPECT_FALSE(silent.data);
    EXPECT_FALSE(silent.frame_type);
}

// In a run of exchanges (the image writes) the acknowledgement that closes one exchange goes
// out with the next request in one write: the secondary gets the same frames in the same
// order, the port one write fewer. The release sends one still held, as does any wait for
// the secondary.
TEST(CpcAdapters, HeldAcknowledgementGoesOutWithTheNextWrite) {
    ulx::testing::TempDir dir;
    std::vector<Bytes> frames[2];
    size_t writes[2] = {0, 0};
    for (const bool hold : {false, true}) {
        const std::string log_file = dir.file(hold ? "held.log" : "plain.log");
        // Each pass needs its own log file, and a new configuration takes effect only after a
        // reset.
        ulx::log::resetForTests();
        ASSERT_TRUE(ulx::log::configure(ulx::log::Level::INFO, ulx::log::kDefaultFormat, log_file));
        {
            Link link;
            // The second step waits for the acknowledgement and the next request. The peer counts
            // frames and not writes, so the same script serves both passes even when the two
            // arrive together.
            link.peer.start({{1, cat({sFrame(5, 1), iFrame(5, 0, hex("AA BB CC DD"))})},
                             {2, cat({sFrame(5, 2), iFrame(5, 1, hex("11 22 33 44"))})}});
            ZigbeeCpcClass zb(link.cpc);
            zb.holdAcknowledgements(hold);
            EXPECT_TRUE(zb.write(hex("00 01")));
            EXPECT_EQ(zb.response().data, hex("AA BB CC DD"));
            // Held: the acknowledgement has not gone yet.
            EXPECT_EQ(link.peer.frames(2, 0.3).size(), hold ? 1u : 2u);
            EXPECT_TRUE(zb.write(hex("00 02")));
            EXPECT_EQ(zb.response().data, hex("11 22 33 44"));
            // Releasing the hold sends the last acknowledgement, which has no following request to
            // travel with. Without this the held pass would stop at three frames.
            zb.holdAcknowledgements(false);
            frames[hold] = link.peer.frames(4);
        }
        ulx::log::resetForTests();
        std::ifstream in(log_file);
        for (std::string line; std::getline(in, line);)
            writes[hold] += line.find("SerialPort.Write(") != std::string::npos;
    }
    ASSERT_EQ(frames[0].size(), 4u);
    EXPECT_EQ(frames[1], frames[0]);
    // Plain: request, acknowledgement, request, acknowledgement. Held: request, then
    // acknowledgement and request together, then the released acknowledgement.
    EXPECT_EQ(writes[0], 4u);
    EXPECT_EQ(writes[1], 3u);

    // A wait for the secondary sends the held acknowledgement first.
    Link link;
    link.peer.start({{1, cat({sFrame(5, 1), iFrame(5, 0, hex("AA BB CC DD"))})}});
    ZigbeeCpcClass zb(link.cpc);
    zb.holdAcknowledgements(true);
    EXPECT_TRUE(zb.write(hex("00 01")));
    EXPECT_EQ(zb.response().data, hex("AA BB CC DD"));
    // No request precedes this call, so it only waits and gets nothing. Its purpose is to make the
    // link let go of the held acknowledgement before it waits.
    EXPECT_FALSE(zb.response().data);
    EXPECT_EQ(link.peer.frames(2).size(), 2u);
}

TEST(CpcAdapters, OpenThreadTransportBasics) {
    CpcClass cpc;
    OpenTredCpcClass ot(cpc);
    EXPECT_TRUE(ot.connect("hgghghg"));
    EXPECT_FALSE(ot.disconnect());
    EXPECT_DOUBLE_EQ(ot.getTimeout(), 1.0);
    ot.setTimeout(2.5);
    EXPECT_DOUBLE_EQ(ot.getTimeout(), 2.5);
    // The adapter stores its own time-out. Setting it leaves the link's value alone, so other
    // endpoints on the same link are not affected.
    EXPECT_DOUBLE_EQ(cpc.getTimeout(), 1.0);
}

// The soft reset's 3 s wait reaches the link through the real adapter: a reset announcement
// that comes 2.2 s after the acknowledgement is still taken, and the link's own 1 s time-out
// is back afterwards.
TEST(CpcAdapters, OpenThreadSoftResetWaitsTheAdaptersTimeout) {
    cpctest::PtyPeer peer;
    // The link is set up by hand because ScriptedLink shortens the time-out, and this test needs
    // the default of 1 s to be in force.
    CpcClass cpc;
    ASSERT_TRUE(cpc.connect(peer.path()));
    ASSERT_DOUBLE_EQ(cpc.getTimeout(), CpcClass::TIMEOUT_RESPONSE_DEFAULT);
    OpenTredCpcClass transport(cpc);
    ulx::open_thread::OpenThreadClass ot(transport);
    Step ack{1, sFrame(12, 1)};
    // This step asks for zero further frames, so its delay starts right after the acknowledgement
    // is written. At 2.2 s it lies beyond the link's 1 s and within the soft reset's 3 s, so it
    // passes only if the longer wait is really applied.
    Step reset{0, iFrame(12, 0, hex("00 04 81 06 00 72"))};
    reset.delay_s = 2.2;
    peer.start({ack, reset});
    EXPECT_TRUE(ot.softReset());
    // The longer wait must be temporary in both places: the link and the adapter each return to
    // their own default.
    EXPECT_DOUBLE_EQ(cpc.getTimeout(), CpcClass::TIMEOUT_RESPONSE_DEFAULT);
    EXPECT_DOUBLE_EQ(transport.getTimeout(), OpenTredCpcClass::TIMEOUT_RESPONSE_DEFAULT);
}

TEST(CpcLink, ConnectAndDisconnect) {
    CpcClass none;
    EXPECT_FALSE(none.disconnect());
    EXPECT_FALSE(none.connect("/dev/ulx-no-such-device"));
    // A failed connect leaves no port object behind, so port() can serve as the test for a usable
    // link.
    EXPECT_EQ(none.port(), nullptr);

    cpctest::PtyPeer peer;
    CpcClass cpc;
    EXPECT_TRUE(cpc.connect(peer.path()));
    // The pointer is kept to show that a second connect reuses the port object and does not
    // replace it, which would leave earlier holders with a dangling pointer.
    ulx::Port* first = cpc.port();
    EXPECT_TRUE(cpc.connect(peer.path()));
    EXPECT_EQ(cpc.port(), first);
    EXPECT_TRUE(cpc.disconnect());
    EXPECT_TRUE(cpc.connect(peer.path()));  // the port object stays; nothing is reopened
    EXPECT_FALSE(cpc.port()->isOpened());
}

TEST(CpcSystem, ResetOutcomes) {
    {
        Link link;
        // A well-formed reply with a status other than 0 does not confirm the reset. The endpoint
        // records may then be cleared on neither side, so the sequence set below has to survive.
        link.peer.start({{1, resetReply(0, CpcClass::STATUS_RESET_SOFTWARE)}});
        link.cpc.endpointRecord(5).seq_info = 3;
        EXPECT_FALSE(link.cpc.systemReset());
        EXPECT_EQ(link.cpc.endpointRecord(5).seq_info, 3);  // records kept
    }
    {
        // Confirmed, then silence: still true after the extra wait, records fresh.
        Link link;
        link.peer.start({{1, resetReply(0, 0)}});
        link.cpc.endpointRecord(5).seq_info = 3;
        link.cpc.endpointRecord(0).seq_add = 9;
        // The script started above answers with sequence byte 0, which does not fit the 9 set just
        // before. It is stopped and replaced before the tool has sent anything.
        link.peer.stop();
        link.peer.start({{1, resetReply(9, 0)}});
        EXPECT_TRUE(link.cpc.systemReset());
        // A confirmed reset starts the numbering again for the other endpoints too, along with the
        // system endpoint's sequence byte.
        EXPECT_EQ(link.cpc.endpointRecord(5).seq_info, 0);
        EXPECT_EQ(link.cpc.endpointRecord(0).seq_add, 0);
    }
    {
        Link link;
        // The first reply has command 2 in place of 1. The second has a length field of 5 with
        // four bytes following.
        link.peer.start({{1, cpctest::frameOf(0, 0xC4, sysEnv(2, 0, le32(0)))},
                         {1, cpctest::frameOf(0, 0xC4, hex("01 01 05 00 00 00 00 00"))}});
        EXPECT_FALSE(link.cpc.systemReset());  // another command
        EXPECT_FALSE(link.cpc.systemReset());  // body length disagrees
    }
}

// The acknowledged field records whether the tool acknowledges the reply frame even though its
// contents may be refused afterwards.
struct PropCase {
    const char* name;
    Bytes env;  // the reply envelope to a GET of PROP_CAPABILITIES with sequence byte 0
    CpcStatus status;
    bool acknowledged;
};

class CpcPropReply : public ::testing::TestWithParam<PropCase> {};

// The order matters for what the secondary sees. A wrong sequence byte or an envelope too short to
// read is refused before the acknowledgement, so one frame goes out. Wrong command, body length or
// property are found after it, so two do.
TEST_P(CpcPropReply, ChecksInOrder) {
    const PropCase& c = GetParam();
    Link link;
    link.peer.start({{1, cat({sFrame(0, 1), iFrame(0, 0, c.env)})}});
    const CpcResult r = link.cpc._send_system_get(CpcClass::PROP_CAPABILITIES);
    EXPECT_EQ(r.status, c.status) << cpcStatusName(r.status);
    EXPECT_EQ(link.peer.frames(2, 0.3).size(), c.acknowledged ? 2u : 1u);
}

// The good envelope reads command 06, sequence byte 00, length 8, property 2, value 1. The others
// change one thing each: no_prop has a three-byte body that cannot hold a property id, and
// len_off_by_one claims 9 bytes where 8 follow.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpcPropReply,
    ::testing::Values(
        PropCase{"ok", hex("06 00 08 00 02 00 00 00 01 00 00 00"), CpcStatus::STATUS_SUCCESS, true},
        PropCase{"stale_seq", hex("06 07 08 00 02 00 00 00 01 00 00 00"),
                 CpcStatus::STATUS_INVALID_SEQ, false},
        PropCase{"short_env", hex("06 00 00"), CpcStatus::STATUS_WRONG_LEN_PAYLOAD, false},
        PropCase{"wrong_cmd", hex("03 00 08 00 02 00 00 00 01 00 00 00"),
                 CpcStatus::STATUS_INVALID_RESPONCE, true},
        PropCase{"no_prop", hex("06 00 03 00 02 00 00"), CpcStatus::STATUS_WRONG_LEN_PAYLOAD, true},
        PropCase{"len_off_by_one", hex("06 00 09 00 02 00 00 00 01 00 00 00"),
                 CpcStatus::STATUS_PAYLOAD_NONE, true},
        PropCase{"other_prop", hex("06 00 08 00 03 00 00 00 01 00 00 00"),
                 CpcStatus::STATUS_DECODE_CMD, true}),
    [](const ::testing::TestParamInfo<PropCase>& info) { return info.param.name; });

TEST(CpcSystem, PropertyValues) {
    Link link;
    std::vector<Step> steps;
    uint8_t seq = 0;
    auto add = [&](uint32_t prop, const Bytes& value) {
        // The first request has no earlier reply to acknowledge, so its step waits for one frame
        // and later ones for two. The frame sequence has three bits and starts over at the ninth
        // request, while the envelope's sequence byte runs on: request 8 uses 0 and 8.
        steps.push_back({seq == 0 ? 1 : 2, propReply(seq % 8, seq, prop, value)});
        ++seq;
    };
    // The table has one half-byte per endpoint, low half first, so 128 bytes cover 256 endpoints.
    // Byte 6 describes endpoints 12 and 13.
    Bytes states(128, 0);
    states[0] = 0x11;  // endpoints 0 and 1
    states[6] = 0x11;  // 12 and 13
    // The low half, 1, lists endpoint 4 as open. The high half, 5, belongs to endpoint 5 and is a
    // different state, so that endpoint must not appear in the list.
    states[2] = 0x51;  // only 4
    add(CpcClass::PROP_CAPABILITIES, le32(0x00000002));
    // Security is the lowest bit: 0x0B has it set, the 0x02 above does not, and the other bits
    // must not influence the answer.
    add(CpcClass::PROP_CAPABILITIES, le32(0x0000000B));
    add(CpcClass::PROP_PROTOCOL_VERSION, hex("04 00"));
    add(CpcClass::PROP_SECONDARY_CPC_VERSION, cat({le32(4), le32(3), le32(1)}));
    add(CpcClass::PROP_SECONDARY_CPC_VERSION, cat({le32(4), le32(3)}));
    add(CpcClass::PROP_SECONDARY_APP_VERSION, {});
    add(CpcClass::PROP_SECONDARY_APP_VERSION, hex("37 2E 34 FF 2E 30"));
    // One byte short of the full table. The reply is refused as a whole, although the bytes
    // present would decode.
    add(CpcClass::PROP_ENDPOINT_STATES, Bytes(127, 0x11));
    add(CpcClass::PROP_ENDPOINT_STATES, states);
    // The endpoint answers a connect with its resulting state. 5 counts as connected and the 4 in
    // the next reply does not, so the second connect returns false.
    add(CpcClass::PROP_ENDPOINT_STATE(5), {0x05});
    add(CpcClass::PROP_ENDPOINT_STATE(12), {0x04});
    link.peer.start(steps);

    auto caps = link.cpc.systemGetCapabilities();
    ASSERT_TRUE(caps);
    EXPECT_FALSE(caps->security);
    caps = link.cpc.systemGetCapabilities();
    ASSERT_TRUE(caps);
    EXPECT_TRUE(caps->security);
    // The version must be exactly one byte, and this reply has two.
    EXPECT_FALSE(link.cpc.systemGetProtocolVersion());
    EXPECT_EQ(link.cpc.systemGetCpcVersion(), "4.3.1");
    EXPECT_FALSE(link.cpc.systemGetCpcVersion());
    EXPECT_EQ(link.cpc.systemGetAppVersion(), "");
    // The byte FF is not valid UTF-8 and is replaced by the three-byte replacement character. An
    // empty version, in contrast, is a valid empty string and not a failure.
    EXPECT_EQ(link.cpc.systemGetAppVersion(), "7.4\xEF\xBF\xBD.0");
    EXPECT_FALSE(link.cpc.systemGetEndpointOpen());
    EXPECT_EQ(link.cpc.systemGetEndpointOpen(), (std::vector<int>{0, 1, 4, 12, 13}));
    EXPECT_TRUE(link.cpc.conectZigbeeEndPoint());
    EXPECT_FALSE(link.cpc.conectOpenTredEndPoin());

    const auto frames = link.peer.frames(22);
    // Eleven exchanges with a request and an acknowledgement apiece.
    ASSERT_EQ(frames.size(), 22u);
    // The connect of endpoint 5 writes the state 5 to property 0x1005.
    EXPECT_EQ(Bytes(frames[18].begin() + 7, frames[18].end() - 2),
              hex("03 09 05 00 05 10 00 00 05"));
}

TEST(CpcSystem, SequenceByteWraps) {
    Link link;
    // The byte is used and then advanced, so the two requests carry 255 and 0 and leave 1. The
    // frame sequence is separate and still starts at 0.
    link.cpc.endpointRecord(0).seq_add = 255;
    link.peer.start({{1, propReply(0, 255, CpcClass::PROP_PROTOCOL_VERSION, {0x04})},
                     {2, propReply(1, 0, CpcClass::PROP_PROTOCOL_VERSION, {0x05})}});
    EXPECT_EQ(link.cpc.systemGetProtocolVersion(), "4.0");
    EXPECT_EQ(link.cpc.systemGetProtocolVersion(), "5.0");
    EXPECT_EQ(link.cpc.endpointRecord(0).seq_add, 1);
}

TEST(CpcSecureExchange, EncryptedBothWaysAndResetDropsTheSession) {
    Link link;
    const Bytes r1 = hex(std::string(128, '1'));
    const Bytes r2 = hex(std::string(128, '2'));
    const Bytes key = hex("00112233445566778899AABBCCDDEEFF");
    // Sets up the session directly from two random parts and a key, so the exchange can be tested
    // without the binding dialogue.
    link.cpc._securityGenerateKey(r1, r2, key);
    // The derivation, written out independently.
    const Bytes h = ulx::crypto::sha256(cat({Bytes(32, 0x11), Bytes(32, 0x22)}));
    const Bytes session_key = ulx::crypto::sha256(cat({Bytes(32, 0x11), Bytes(32, 0x22), key}));
    const Bytes primary(h.begin(), h.begin() + 7);
    const Bytes secondary(h.begin() + 8, h.begin() + 15);
    ASSERT_TRUE(link.cpc.sessionRecord());
    EXPECT_EQ(link.cpc.sessionRecord()->tmp_session_key, session_key);
    EXPECT_EQ(link.cpc.sessionRecord()->nonce_primary_session_id, primary);
    EXPECT_EQ(link.cpc.sessionRecord()->nonce_secondary_session_id, secondary);

    const Bytes caps_env = sysEnv(6, 0, cat({le32(2), le32(1)}));
    // Counters are kept per endpoint, so the first encrypted frame on endpoint 5 uses counter 0
    // although endpoint 0 has already used its own. The reset replies carry sequence byte 1, since
    // the capability request took 0. The last reply is in clear and starts again at 0.
    link.peer.start({
        {1, cat({sFrame(0, 1),
                 cpctest::encryptedFrameOf(0, 0x09, caps_env, session_key, secondary, 0)})},
        {2, cat({sFrame(5, 1),
                 cpctest::encryptedFrameOf(5, 0x01, hex("AA BB"), session_key, secondary, 0)})},
        {2, cat({resetReply(1, 0), resetReply(1, 0)})},
        {1, propReply(0, 0, CpcClass::PROP_CAPABILITIES, le32(1))},
    });
    auto caps = link.cpc.systemGetCapabilities();
    ASSERT_TRUE(caps);
    EXPECT_TRUE(caps->security);
    link.cpc._send_zigbee(hex("01 02 03"));
    const CpcResult zb = link.cpc._response_zigbee();
    EXPECT_EQ(zb.payload, hex("AA BB"));
    // One encrypted frame went each way. The acknowledgements are sent in clear and must not
    // advance the counters, or the two sides would drift apart.
    EXPECT_EQ(link.cpc.endpointRecord(5).frame_counter_tx, 1u);
    EXPECT_EQ(link.cpc.endpointRecord(5).frame_counter_rx, 1u);

    EXPECT_TRUE(link.cpc.systemReset());
    // With the session gone, the request below is sent unencrypted and the peer's clear reply is
    // accepted.
    EXPECT_FALSE(link.cpc.sessionRecord());
    EXPECT_TRUE(link.cpc.systemGetCapabilities());

    const auto frames = link.peer.frames(7);
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(frames[0][2], 8 + 8 + 2);  // envelope, tag, FCS
    EXPECT_EQ(cpctest::decryptToolFrame(frames[0], session_key, primary, 0),
              hex("02 00 04 00 02 00 00 00"));
    EXPECT_EQ(frames[1], sFrame(0, 1));  // S-frames stay clear
    EXPECT_EQ(cpctest::decryptToolFrame(frames[2], session_key, primary, 0), hex("01 02 03"));
    // The reset U-frame is never encrypted.
    EXPECT_EQ(frames[4], cpctest::frameOf(0, 0xC4, hex("01 01 00 00")));
    // After the reset the capability request goes out in clear, as on a first bring-up.
    EXPECT_EQ(frames[5], cpctest::frameOf(0, 0x08, hex("02 00 04 00 02 00 00 00")));
}

TEST(CpcSecureExchange, WrongKeyShowsInTheFirstEncryptedReply) {
    Link link;
    link.cpc._securityGenerateKey(Bytes(64, 1), Bytes(64, 2), Bytes(16, 3));
    const Bytes other_key(32, 0x5A);
    // The frame is well formed and both checksums are good, so the authentication tag is the first
    // check that can fail.
    link.peer.start({{1, cat({sFrame(0, 1), cpctest::encryptedFrameOf(
                                                0, 0x09, sysEnv(6, 0, cat({le32(2), le32(1)})),
                                                other_key, Bytes(7, 0), 0)})}});
    EXPECT_EQ(link.cpc._send_system_get(CpcClass::PROP_CAPABILITIES).status,
              CpcStatus::STATUS_INVALID_SECURITY_AES);
    // The counter advances even though decryption failed: the secondary has used up that nonce,
    // and the next frame will carry the following one.
    EXPECT_EQ(link.cpc.endpointRecord(0).frame_counter_rx, 1u);
}

// Stray flags and header-like bytes in front of the acknowledgement and of an encrypted reply:
// the good frames behind them are taken, so the receive counter keeps step with the
// secondary's and the next exchange of the run works too.
TEST(CpcSecureExchange, NoiseWithFlagsLosesNoFrameAndKeepsTheCounters) {
    Link link;
    const Bytes r1(64, 0x11), r2(64, 0x22), key(16, 0x33);
    link.cpc._securityGenerateKey(r1, r2, key);
    const Bytes session_key = link.cpc.sessionRecord()->tmp_session_key;
    const Bytes secondary = link.cpc.sessionRecord()->nonce_secondary_session_id;
    // The first false header has the right endpoint and a length of 0x7FFF. Waiting for those
    // 32767 bytes would swallow the real frames, so a length may be used only after its header
    // checksum has been verified.
    const Bytes noise = hex("14 05 FF 7F 00 14 00 14 05 06 00 10");
    // The second reply is encrypted with counter 1. It decrypts only if the noise in the first
    // exchange was not counted as a received frame.
    link.peer.start({
        {1, cat({noise, sFrame(5, 1), noise,
                 cpctest::encryptedFrameOf(5, 0x01, hex("AA BB"), session_key, secondary, 0)})},
        {2, cat({sFrame(5, 2),
                 cpctest::encryptedFrameOf(5, 0x12, hex("CC DD"), session_key, secondary, 1)})},
    });
    link.cpc._send_zigbee(hex("01"));
    const CpcResult first = link.cpc._response_zigbee();
    EXPECT_EQ(first.status, CpcStatus::STATUS_SUCCESS) << cpcStatusName(first.status);
    EXPECT_EQ(first.payload, hex("AA BB"));
    link.cpc._send_zigbee(hex("02"));
    const CpcResult second = link.cpc._response_zigbee();
    EXPECT_EQ(second.status, CpcStatus::STATUS_SUCCESS) << cpcStatusName(second.status);
    EXPECT_EQ(second.payload, hex("CC DD"));
    EXPECT_EQ(link.cpc.endpointRecord(5).frame_counter_rx, 2u);
}

// Once an endpoint's frame counter would repeat a nonce, its requests are refused at once:
// nothing is sent, the exchange fails and the records stay as they were.
TEST(CpcSecureExchange, RequestWhoseNonceWouldRepeatIsRefused) {
    Link link;
    link.cpc._securityGenerateKey(Bytes(64, 1), Bytes(64, 2), Bytes(16, 3));
    EndpointRecord& zb = link.cpc.endpointRecord(SL_CPC_ENDPOINT_ZIGBEE);
    zb.frame_counter_tx = SLI_SECURITY_FRAME_COUNTER_TX_LIMIT;
    // An empty script still records, which is needed to show that no frame was sent.
    link.peer.start({});
    link.cpc._send_zigbee(hex("01 02"));
    // Sending returns nothing, so the refusal is reported by the response call.
    EXPECT_EQ(link.cpc._response_zigbee().status, CpcStatus::STATUS_INVALID_NUM);
    EXPECT_TRUE(link.peer.frames(1, 0.3).empty());
    EXPECT_EQ(zb.frame_counter_tx, SLI_SECURITY_FRAME_COUNTER_TX_LIMIT);
    // The sequence has to stay as well. Had it advanced, the secondary would be expecting a number
    // that was never sent.
    EXPECT_EQ(zb.seq_info, 0);
    // Other endpoints still work.
    EXPECT_EQ(link.cpc.endpointRecord(SL_CPC_ENDPOINT_SYSTEM).frame_counter_tx, 0u);
}

TEST(CpcVanishingDevice, RaisesInsteadOfHanging) {
    {
        Link link;
        // The peer reads the request, sends nothing and closes the line.
        link.peer.start({{1, {}, false, true}});
        link.cpc._send_zigbee(hex("00"));
        // A lost line is raised as an exception and not returned as a time-out, so callers can
        // tell a missing device from a slow one.
        EXPECT_THROW(link.cpc._response_zigbee(), ulx::ULXSerialPortException);
    }
    {
        // Half a frame, then the line goes.
        Link link(5.0);
        // The header promises ten more bytes and two arrive. The 5 s time-out is far longer than
        // the hang-up takes, so the error has to come from the closed line while the body is being
        // read.
        link.peer.start({{1, hex("14 05 0A 00 00 11 22"), false, true}});
        link.cpc._send_zigbee(hex("00"));
        EXPECT_THROW(link.cpc._response_zigbee(), ulx::ULXSerialPortException);
    }
}

}  // namespace
