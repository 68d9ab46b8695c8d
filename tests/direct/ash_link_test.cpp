// The ASH link on a real pseudo-terminal, with the test playing the NCP frame by frame.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "direct/ash_link.h"
#include "direct/transports.h"
#include "support/pty.h"
#include "transport/ulx_serialport.h"
#include "zigbee/ezsp.h"
#include "zigbee/status.h"

namespace ash_link_test {

using namespace ulx::direct;
using ulx::Bytes;
namespace ash = ulx::direct::ash;

// The NCP's side: frames as they come from the host, frames sent back.
class Ncp {
  public:
    // Keeps a reference, so the pseudo-terminal must outlive this object.
    explicit Ncp(ulx::testing::PtyPair& pty) : pty_(pty) {}
    // The next frame the host sent (empty kind Unknown when nothing came).
    ash::Frame next(double timeout_s = 5) {
        // The time-out applies to each byte, not to the whole frame. Events other than Frame are
        // passed over, so a script would see a damaged host frame as nothing at all.
        for (;;) {
            const auto b = pty_.byte(timeout_s);
            if (!b) return {};
            if (reader_.feed(*b) == ash::Reader::Event::Frame) return reader_.frame();
        }
    }
    // The bytes go out as given, which lets a script damage an encoded frame first.
    void send(const Bytes& bytes) { pty_.send(bytes); }

  private:
    ulx::testing::PtyPair& pty_;
    // Kept between calls to next(), so the reader's state carries over from one frame to the next.
    ash::Reader reader_;
};

const Bytes kCommand{0x01, 0x00, 0x01, 0x47, 0x00, 0x01, 0xAA};
const Bytes kReply{0x01, 0x80, 0x01, 0x47, 0x00, 0x00, 0x01, 0xBB};

struct Script {
    const char* name;
    // Plays the NCP after the reset; the host has sent kCommand as DATA frame 0.
    std::function<void(Ncp&)> ncp;
    bool replied;
    AshReason reason;
    // Counts only DATA frames the host sent again. A reply the NCP has to repeat leaves it at 0.
    uint64_t retransmissions;
};

// The NCP answers the host's DATA frame (which it reads first) with an ACK and the reply.
void answer(Ncp& ncp, const ash::Frame& got) {
    // A failure here leaves only this function; the script that called it goes on.
    ASSERT_EQ(got.kind, ash::FrameKind::Data);
    EXPECT_EQ(got.data, kCommand);
    // One DATA frame both carries the reply and acknowledges the command. The acknowledgement
    // names the next frame expected, modulo 8: frame 0 is answered with 1, and frame 7 would be
    // answered with 0.
    ncp.send(ash::encodeData(0, static_cast<uint8_t>((got.frm_num + 1) & 7), false,
                             {kReply.data(), kReply.size()}));
    // The host acknowledges the reply.
    const ash::Frame ack = ncp.next();
    EXPECT_EQ(ack.kind, ash::FrameKind::Ack);
    // The reply was frame 0, so the host now expects frame 1.
    EXPECT_EQ(ack.ack_num, 1);
}

class AshLinkScript : public ::testing::TestWithParam<Script> {};

TEST_P(AshLinkScript, EndsAsNamed) {
    const Script& s = GetParam();
    ulx::testing::PtyPair pty;
    AshLink link;
    ASSERT_TRUE(link.connect(pty.path()));
    Ncp ncp(pty);
    // The peer must be running before reset() is called, because reset() waits for the RSTACK that
    // this thread sends.
    std::thread peer([&] {
        const ash::Frame rst = ncp.next();
        EXPECT_EQ(rst.kind, ash::FrameKind::Rst);
        ncp.send(ash::encodeRstAck(2, ash::RESET_SOFTWARE));
        s.ncp(ncp);
    });
    ASSERT_TRUE(link.reset());
    EXPECT_EQ(link.state(), AshState::Connected);
    EXPECT_EQ(link.resetCode(), ash::RESET_SOFTWARE);
    ASSERT_TRUE(link.send(kCommand));
    const auto reply = link.receive();
    // The thread uses ncp and the script by reference, so it must end before they go out of scope.
    // Joining after receive() lets it still read the host's last acknowledgement.
    peer.join();
    EXPECT_EQ(reply.has_value(), s.replied) << link.describe();
    if (reply) {
        EXPECT_EQ(*reply, kReply);
    }
    EXPECT_EQ(link.reason(), s.reason) << link.describe();
    EXPECT_EQ(link.retransmissions(), s.retransmissions);
    link.disconnect(0);
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, AshLinkScript,
    ::testing::Values(
        Script{"reply", [](Ncp& n) { answer(n, n.next()); }, true, AshReason::None, 0},
        Script{"ack_then_reply",
               [](Ncp& n) {
                   const ash::Frame got = n.next();
                   // The command is acknowledged alone, then answer() repeats the same number 1 in
                   // its DATA frame. The repeated acknowledgement must do no harm.
                   n.send(ash::encodeAck(1));
                   answer(n, got);
               },
               true, AshReason::None, 0},
        Script{"nak_answered_by_retransmission",
               [](Ncp& n) {
                   EXPECT_FALSE(n.next().re_tx);
                   // A NAK names the frame wanted next, so 0 asks for the command again.
                   n.send(ash::encodeNak(0));
                   const ash::Frame again = n.next();
                   EXPECT_TRUE(again.re_tx);
                   answer(n, again);
               },
               true, AshReason::None, 1},
        Script{"lost_frame_sent_again_after_the_ack_time_out",
               [](Ncp& n) {
                   n.next();  // lost
                   // The script stays silent, so only the host's acknowledgement timer can bring
                   // this frame. That timer starts at 1.6 seconds, inside the 5 seconds next()
                   // waits for a byte.
                   const ash::Frame again = n.next();
                   EXPECT_TRUE(again.re_tx);
                   answer(n, again);
               },
               true, AshReason::None, 1},
        Script{"damaged_reply_asked_for_again",
               [](Ncp& n) {
                   n.next();
                   Bytes bad = ash::encodeData(0, 1, false, {kReply.data(), kReply.size()});
                   // Byte 0 is the control byte, so this flips one bit in the randomised payload
                   // (0xA1 becomes 0xA0). Neither value is reserved, so the frame keeps its shape
                   // and only the CRC fails.
                   bad[2] ^= 0x01;
                   n.send(bad);
                   const ash::Frame nak = n.next();
                   EXPECT_EQ(nak.kind, ash::FrameKind::Nak);
                   // Number 0 shows that the damaged frame did not move the host's receive count.
                   EXPECT_EQ(nak.ack_num, 0);
                   // The repeat keeps frame number 0 and sets the retransmission flag.
                   n.send(ash::encodeData(0, 1, true, {kReply.data(), kReply.size()}));
                   EXPECT_EQ(n.next().kind, ash::FrameKind::Ack);
               },
               true, AshReason::None, 0},
        Script{"substitute_byte_in_the_reply",
               [](Ncp& n) {
                   n.next();
                   Bytes bad = ash::encodeData(0, 1, false, {kReply.data(), kReply.size()});
                   // The substitute byte lands after the control byte and the first payload byte.
                   // The reader reports such a frame as spoiled, not as a CRC error, yet the host
                   // must answer with the same NAK.
                   bad.insert(bad.begin() + 2, ash::ASH_SUBSTITUTE);
                   n.send(bad);
                   EXPECT_EQ(n.next().kind, ash::FrameKind::Nak);
                   n.send(ash::encodeData(0, 1, true, {kReply.data(), kReply.size()}));
                   EXPECT_EQ(n.next().kind, ash::FrameKind::Ack);
               },
               true, AshReason::None, 0},
        Script{"error_frame",
               [](Ncp& n) {
                   // The DATA frame is read first, so the error reaches a link that is connected
                   // and waiting for its reply.
                   n.next();
                   n.send(ash::encodeError(2, ash::ERROR_EXCEEDED_MAXIMUM_ACK_TIMEOUT_COUNT));
               },
               false, AshReason::NcpError, 0},
        Script{"unexpected_rstack",
               [](Ncp& n) {
                   n.next();
                   n.send(ash::encodeRstAck(2, ash::RESET_WATCHDOG));
               },
               false, AshReason::UnexpectedRstAck, 0},
        Script{"never_acknowledged",
               [](Ncp& n) {
                   // The first transmission counts as a try, so MAX_TRIES frames arrive and the
                   // expected number of retransmissions is one less.
                   for (int i = 0; i < AshLink::MAX_TRIES; ++i) EXPECT_EQ(n.next().kind, ash::FrameKind::Data);
               },
               false, AshReason::AckTimeout, AshLink::MAX_TRIES - 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct Reset {
    const char* name;
    // Raw bytes for the peer to send; empty means that it says nothing.
    Bytes answer;
    bool up;
    AshReason reason;
};

class AshReset : public ::testing::TestWithParam<Reset> {};

TEST_P(AshReset, RstUntilRstAck) {
    const Reset& r = GetParam();
    ulx::testing::PtyPair pty;
    AshLink link;
    ASSERT_TRUE(link.connect(pty.path()));
    std::thread peer([&] {
        // The host's request, byte for byte.
        EXPECT_EQ(pty.receive(5, 5), (Bytes{0x1A, 0xC0, 0x38, 0xBC, 0x7E}));
        if (!r.answer.empty()) pty.send(r.answer);
    });
    // The short time-out keeps the silent case quick.
    EXPECT_EQ(link.reset(0.5), r.up);
    peer.join();
    EXPECT_EQ(link.reason(), r.reason);
    // A link that is not up sends no DATA frame.
    if (!r.up) {
        EXPECT_FALSE(link.send(kCommand));
    }
}

// "other_version" is a well-formed RSTACK that names version 3 instead of 2. It must fail with a
// reason of its own and not look like silence.
INSTANTIATE_TEST_SUITE_P(
    Resets, AshReset,
    ::testing::Values(Reset{"rstack", {0xC1, 0x02, 0x0B, 0x0A, 0x52, 0x7E}, true, AshReason::None},
                      Reset{"other_version", ash::encodeRstAck(3, ash::RESET_SOFTWARE), false,
                            AshReason::WrongVersion},
                      Reset{"silent", {}, false, AshReason::ResetTimeout}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AshLinkTest, AnRstAckSentUnaskedCountsWhileWaiting) {
    ulx::testing::PtyPair pty;
    AshLink link;
    ASSERT_TRUE(link.connect(pty.path()));
    // Sent before the host starts to wait: the bytes stay in the terminal until awaitRstAck()
    // reads them. No RST is sent in this test.
    pty.send(ash::encodeRstAck(2, ash::RESET_POWER_ON));
    EXPECT_TRUE(link.awaitRstAck(2));
    EXPECT_EQ(link.resetCode(), ash::RESET_POWER_ON);
}

TEST(AshLinkTest, AckTimeoutAdaptsWithinItsBounds) {
    ulx::testing::PtyPair pty;
    AshLink link;
    ASSERT_TRUE(link.connect(pty.path()));
    EXPECT_DOUBLE_EQ(link.ackTimeout(), 1.6);
    Ncp ncp(pty);
    std::thread peer([&] {
        ncp.next();
        ncp.send(ash::encodeRstAck(2, ash::RESET_SOFTWARE));
        // Twenty exchanges also take the three-bit frame numbers round more than twice: reply 8 is
        // sent as frame 0 again, because 8 & 7 = 0.
        for (int i = 0; i < 20; ++i) {
            const ash::Frame got = ncp.next();
            ncp.send(ash::encodeData(static_cast<uint8_t>(i & 7), static_cast<uint8_t>((got.frm_num + 1) & 7),
                                     false, {kReply.data(), kReply.size()}));
            // Takes the host's acknowledgement of the reply. Left unread, it would be mistaken for
            // the next command at the top of the loop.
            ncp.next();
        }
    });
    ASSERT_TRUE(link.reset());
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(link.send(kCommand));
        // Each reply is received before the next command goes out, so no more than one command is
        // outstanding.
        ASSERT_TRUE(link.receive()) << i;
    }
    peer.join();
    // Quick acknowledgements bring it down to its floor, never below.
    EXPECT_DOUBLE_EQ(link.ackTimeout(), AshLink::ACK_TIMEOUT_MIN);
}

// The EZSP layer over the ASH transport: the version handshake, and what an RSTACK in the
// middle of a command becomes.
TEST(ZigbeeAshClassTest, EzspOverAsh) {
    ulx::testing::PtyPair pty;
    AshLink link;
    ASSERT_TRUE(link.connect(pty.path()));
    ZigbeeAshClass transport(link);
    // 13 is the protocol version to ask for; it comes back below as the last byte of the version
    // command.
    ulx::zigbee::EzspClass ezsp(13, transport);
    Ncp ncp(pty);
    std::thread peer([&] {
        EXPECT_EQ(ncp.next().kind, ash::FrameKind::Rst);
        ncp.send(ash::encodeRstAck(2, ash::RESET_SOFTWARE));
        const ash::Frame version = ncp.next();
        EXPECT_EQ(version.data, (Bytes{0x00, 0x00, 0x00, 13}));
        // The fourth byte repeats the 13 that was asked for, so the handshake can succeed.
        const Bytes reply{0x00, 0x80, 0x00, 13, 2, 0x30, 0x74};
        ncp.send(ash::encodeData(0, 1, false, {reply.data(), reply.size()}));
        // The acknowledgement of the version reply has to be read first, so that the next frame
        // read is the command.
        ncp.next();
        ncp.next();  // a command, answered by a restart
        ncp.send(ash::encodeRstAck(2, ash::RESET_WATCHDOG));
    });
    ASSERT_TRUE(ezsp.reset());
    EXPECT_TRUE(ezsp.version());
    // The restart must come back as a status of its own, so that a caller can tell it from a plain
    // time-out.
    EXPECT_EQ(ezsp.command(0x0B, {0x01}).status, ulx::zigbee::STATUS_RESPONSE_RST_ACK);
    peer.join();
}

}  // namespace ash_link_test
