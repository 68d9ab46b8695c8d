// Binding and session set-up on the security endpoint against a scripted secondary.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "console/logging.h"
#include "transport/ulx_serialport.h"
#include "cpc/cpc.h"
#include "cpc_test_util.h"
#include "support/process.h"

namespace {

using namespace ulx::cpc;
using cpctest::cat;
using cpctest::hex;
using cpctest::iFrame;
using cpctest::secEnv;
using cpctest::sFrame;
using Step = cpctest::PtyPeer::Step;
using ulx::Bytes;

using Link = cpctest::ScriptedLink;

// The secondary's answer to the endpoint-1 connect (first system I-frame of a fresh link).
Step connectStep() {
    // The payload is the number 0x1001 in little-endian order followed by 05. That last byte
    // decides the outcome: X25519Failures scripts the same reply with 00 there, and the connect
    // then fails.
    return {1, cat({sFrame(0, 1), iFrame(0, 0, cpctest::sysEnv(6, 0, hex("01 10 00 00 05")))})};
}

// Acknowledgement and reply to the security request with sequence number seq.
Step secStep(uint8_t seq, uint16_t cmd, uint32_t status, const Bytes& data = {}) {
    // Two frames must arrive before this reply goes out: the tool's acknowledgement of the
    // previous reply, then the new request. The acknowledged number wraps at 8, so a reply with
    // seq 7 acknowledges 0.
    return {2, cat({sFrame(1, (seq + 1) % 8), iFrame(1, seq, secEnv(cmd, status, data))})};
}

// Envelope of a request frame the tool sent on endpoint 1 (never encrypted).
Bytes envelope(const Bytes& frame) { return Bytes(frame.begin() + 7, frame.end() - 2); }
// The command follows 7 header bytes and a 2-byte length, low byte first: 02 00 at offsets 9 and
// 10 gives 2.
uint16_t commandOf(const Bytes& frame) { return static_cast<uint16_t>(frame[9] | frame[10] << 8); }
// Data starts after 7 header, 2 length and 2 command bytes and stops before the 2-byte checksum,
// so the frame must hold at least 13 bytes.
Bytes dataOf(const Bytes& frame) { return Bytes(frame.begin() + 11, frame.end() - 2); }

std::string hexUpper(const Bytes& b) {
    std::string s;
    char buf[3];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02X", x);
        s += buf;
    }
    return s;
}

// The range is half open, and neither end is checked: from <= to <= b.size() must hold.
Bytes slice(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + from, b.begin() + to);
}

// Recomputes the session values independently from both 64-byte randoms and the raw binding key.
// The first halves give the two session ids, the second halves plus the key give the session key.
// Both randoms need at least 32 bytes, or slice runs past their end.
void expectSession(const CpcClass& cpc, const Bytes& r1, const Bytes& r2, const Bytes& key) {
    // A failed ASSERT leaves just this helper; the calling test carries on.
    ASSERT_TRUE(cpc.sessionRecord());
    const Bytes h = ulx::crypto::sha256(cat({slice(r1, 0, 32), slice(r2, 0, 32)}));
    EXPECT_EQ(cpc.sessionRecord()->tmp_session_key,
              ulx::crypto::sha256(cat({slice(r1, 32, r1.size()), slice(r2, 32, r2.size()), key})));
    EXPECT_EQ(cpc.sessionRecord()->nonce_primary_session_id, slice(h, 0, 7));
    // Byte 7 of the digest belongs to neither id: the primary takes bytes 0 to 6, the secondary
    // bytes 8 to 14.
    EXPECT_EQ(cpc.sessionRecord()->nonce_secondary_session_id, slice(h, 8, 15));
}

// Bytes run from 0xC0 to 0xFF without wrapping, so no two are equal and a session derived from the
// wrong half or offset gives a different result.
const Bytes kRandom2 = [] {
    Bytes b(64);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xC0 + i);
    return b;
}();

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(CpcSecurity, NoKeyBindsInPlainTextAndKeepsTheKeyOutOfTheLog) {
    ulx::testing::TempDir dir;
    const std::string log_file = dir.file("trace.log");
    ulx::log::resetForTests();
    ASSERT_TRUE(ulx::log::configure(ulx::log::Level::INFO, ulx::log::kDefaultFormat, log_file));
    // Declared outside the block because the frames and the key are still compared with the log
    // after the link is gone.
    std::optional<std::string> key;
    std::vector<Bytes> frames;
    {
        Link link;
        // The unbind is answered with status 0x12, yet the binding goes on: a refused unbind does
        // not stop it.
        link.peer.start({connectStep(), secStep(0, CpcClass::UNBIND_REQUEST_ID, 0x12),
                         secStep(1, CpcClass::BINDING_REQUEST_ID, 0),
                         secStep(2, CpcClass::PLAIN_TEXT_KEY_SHARE_ID, 0),
                         secStep(3, CpcClass::SESSION_INIT_ID, 0, kRandom2)});
        key = link.cpc.security(std::nullopt);
        // Five exchanges of two frames each. Requests sit at even indexes (0 connect, 2 unbind, 4
        // binding request, 6 key share, 8 session init), and the tool's acknowledgements at odd
        // ones.
        frames = link.peer.frames(10);
        ASSERT_EQ(frames.size(), 10u);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->size(), 32u);
        // The returned text is the hex form of the 16 bytes that went over the wire, hence 32
        // characters.
        EXPECT_EQ(*key, hexUpper(dataOf(frames[6])));
        expectSession(link.cpc, dataOf(frames[8]), kRandom2, dataOf(frames[6]));
    }
    ulx::log::resetForTests();

    EXPECT_EQ(envelope(frames[2]), hex("00 00 05 00"));
    // Length 1, command 1, data 00, which asks for plain-text binding; the X25519 test sees 01 in
    // the same place.
    EXPECT_EQ(envelope(frames[4]), hex("01 00 01 00 00"));
    // Length and command are both little-endian: 10 00 is 16 key bytes, 02 00 is command 2.
    EXPECT_EQ(slice(envelope(frames[6]), 0, 4), hex("10 00 02 00"));
    EXPECT_EQ(slice(envelope(frames[8]), 0, 4), hex("40 00 04 00"));
    EXPECT_EQ(dataOf(frames[8]).size(), 64u);
    for (size_t i : {3u, 5u, 7u, 9u}) EXPECT_EQ(frames[i][4] & 0xC0, 0x80);  // acknowledgements

    // The write trace shows the key-share frame with the key and its checksum masked.
    const std::string log = readAll(log_file);
    const Bytes share = frames[6];
    std::string clear_dump;
    // Built with a blank before each byte, as in the trace's own dump, so that an unmasked key
    // would be found by the search below.
    for (uint8_t b : dataOf(share)) clear_dump += fmt::format(" {:02X}", b);
    // Shows that writes were traced at all; without it the two searches for the key would also
    // pass on an empty log.
    EXPECT_NE(log.find("SerialPort.Write("), std::string::npos);
    EXPECT_EQ(log.find(clear_dump), std::string::npos);
    EXPECT_EQ(log.find(*key), std::string::npos);
    EXPECT_NE(log.find(" 10 00 02 00 ** ** **"), std::string::npos);
}

TEST(CpcSecurity, GivenKeyAcceptedIsReturnedAsTyped) {
    Link link;
    link.peer.start({connectStep(), secStep(0, CpcClass::SESSION_INIT_ID, 0, kRandom2)});
    const std::string typed = "00112233 44556677 8899aabb ccddeeff";
    // The caller gets its own text back, blanks and lower case included, while the session below
    // is derived from the 16 parsed bytes.
    EXPECT_EQ(link.cpc.security(typed), typed);
    const auto frames = link.peer.frames(4);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(commandOf(frames[2]), CpcClass::SESSION_INIT_ID);  // no unbind
    expectSession(link.cpc, dataOf(frames[2]), kRandom2, hex("00112233445566778899AABBCCDDEEFF"));
}

TEST(CpcSecurity, RefusedOrSilentSessionLeadsToANewBinding) {
    // Status other than OK at session init.
    {
        Link link;
        // The refusal is still a complete exchange, so it uses up sequence number 0 and the unbind
        // follows with 1. Six exchanges make the 12 frames counted below.
        link.peer.start({connectStep(), secStep(0, CpcClass::SESSION_INIT_ID, 0x24),
                         secStep(1, CpcClass::UNBIND_REQUEST_ID, 0),
                         secStep(2, CpcClass::BINDING_REQUEST_ID, 0),
                         secStep(3, CpcClass::PLAIN_TEXT_KEY_SHARE_ID, 0),
                         secStep(4, CpcClass::SESSION_INIT_ID, 0, kRandom2)});
        const auto key = link.cpc.security(std::string("00112233445566778899AABBCCDDEEFF"));
        ASSERT_TRUE(key);
        EXPECT_NE(*key, "00112233445566778899AABBCCDDEEFF");
        EXPECT_EQ(link.peer.frames(12).size(), 12u);
    }
    // No reply at session init: the failed request gives its sequence number back.
    {
        Link link;
        // The second step takes the connect's acknowledgement and the session request and stays
        // silent. With no reply to acknowledge, the next step waits for one frame instead of two,
        // and its reply carries sequence number 0 again.
        link.peer.start({connectStep(),
                         {2, {}},
                         {1, secStep(0, 5, 0).reply},
                         secStep(1, CpcClass::BINDING_REQUEST_ID, 0),
                         secStep(2, CpcClass::PLAIN_TEXT_KEY_SHARE_ID, 0),
                         secStep(3, CpcClass::SESSION_INIT_ID, 0, kRandom2)});
        EXPECT_TRUE(link.cpc.security(std::string("00112233445566778899AABBCCDDEEFF")));
        // One acknowledgement is missing, so there are 11 frames instead of 12, and the requests
        // after the silent one move to odd indexes, starting with the unbind at 3.
        const auto frames = link.peer.frames(11);
        ASSERT_EQ(frames.size(), 11u);
        EXPECT_EQ(commandOf(frames[2]), CpcClass::SESSION_INIT_ID);
        EXPECT_EQ(commandOf(frames[3]), CpcClass::UNBIND_REQUEST_ID);
        EXPECT_EQ(frames[2][4], frames[3][4]);  // same sequence number
    }
}

TEST(CpcBindingKeyText, PairsOfDigitsWithSpaceBetweenBytes) {
    struct Case {
        const char* text;
        std::optional<Bytes> bytes;
    };
    // Empty text parses to an empty key, which is a different result from nullopt for text that
    // cannot be parsed.
    const Case cases[] = {
        {"00112233445566778899AABBCCDDEEFF", hex("00112233445566778899AABBCCDDEEFF")},
        {" 0a Bc\tfF\n", Bytes{0x0A, 0xBC, 0xFF}},
        {"", Bytes{}},
        {"0g", std::nullopt},
        {"001", std::nullopt},
        {"0 1", std::nullopt},  // a pair split by a blank
        {"0x12", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseBindingKey(c.text), c.bytes) << c.text;
}

TEST(CpcSecurity, UnparsableKeyIsRefusedBeforeAnythingIsSent) {
    ulx::testing::TempDir dir;
    ulx::log::resetForTests();
    ASSERT_TRUE(
        ulx::log::configure(ulx::log::Level::ERROR, ulx::log::kDefaultFormat, dir.file("log")));
    Link link;
    link.peer.start({connectStep(), secStep(0, CpcClass::UNBIND_REQUEST_ID, 0),
                     secStep(1, CpcClass::BINDING_REQUEST_ID, 0),
                     secStep(2, CpcClass::PLAIN_TEXT_KEY_SHARE_ID, 0),
                     secStep(3, CpcClass::SESSION_INIT_ID, 0, kRandom2)});
    // Three digits leave half a byte, so the typed key is dropped and a new binding supplies the
    // returned one. The first security request is therefore an unbind, not a session init.
    EXPECT_TRUE(link.cpc.security(std::string("ABC")));
    const auto frames = link.peer.frames(10);
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_EQ(commandOf(frames[2]), CpcClass::UNBIND_REQUEST_ID);
    ulx::log::resetForTests();
    EXPECT_NE(readAll(dir.file("log")).find("Falled binding_key"), std::string::npos);
}

TEST(CpcSecurity, X25519BindingWhenPlainTextIsRefused) {
    // RFC 7748 section 6.1: the secondary plays Bob.
    const Bytes bob_priv = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const Bytes bob_pub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // Public keys travel in the reverse of the byte order that the crypto functions take, so both
    // sides' keys are turned round in this test.
    const Bytes bob_pub_wire(bob_pub.rbegin(), bob_pub.rend());
    Link link;
    // Two binding requests are scripted: the first, for plain text, is refused, and the second
    // must carry type 01.
    link.peer.start({connectStep(), secStep(0, CpcClass::UNBIND_REQUEST_ID, 0),
                     secStep(1, CpcClass::BINDING_REQUEST_ID, CpcClass::SL_STATUS_INVALID_MODE),
                     secStep(2, CpcClass::BINDING_REQUEST_ID, 0),
                     secStep(3, CpcClass::PUBLIC_KEY_SHARE_ID, 0, bob_pub_wire),
                     secStep(4, CpcClass::SESSION_INIT_ID, 0, kRandom2)});
    const auto key = link.cpc.security(std::nullopt);
    const auto frames = link.peer.frames(12);
    ASSERT_EQ(frames.size(), 12u);
    EXPECT_EQ(dataOf(frames[6]), hex("01"));
    const Bytes tool_wire = dataOf(frames[8]);
    ASSERT_EQ(tool_wire.size(), 32u);
    const Bytes tool_pub(tool_wire.rbegin(), tool_wire.rend());
    const auto shared = ulx::crypto::x25519Derive(bob_priv, tool_pub);
    ASSERT_TRUE(shared);
    // The shared secret is reversed as well before hashing, and the first 16 bytes of the digest
    // become the binding key. Hashing it unreversed would give another key and no common session.
    const Bytes digest = ulx::crypto::sha256(Bytes(shared->rbegin(), shared->rend()));
    const Bytes expected = slice(digest, 0, 16);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, hexUpper(expected));
    expectSession(link.cpc, dataOf(frames[10]), kRandom2, expected);
}

TEST(CpcSecurity, X25519Failures) {
    {
        // A 31-byte peer key.
        Link link;
        link.peer.start({connectStep(), secStep(0, CpcClass::UNBIND_REQUEST_ID, 0),
                         secStep(1, CpcClass::BINDING_REQUEST_ID, 0x24),
                         secStep(2, CpcClass::BINDING_REQUEST_ID, 0),
                         secStep(3, CpcClass::PUBLIC_KEY_SHARE_ID, 0, Bytes(31, 9))});
        EXPECT_FALSE(link.cpc.security(std::nullopt));
        EXPECT_FALSE(link.cpc.sessionRecord());
        // Asks for one frame more than expected with a short wait; getting 10 shows that the tool
        // stopped after acknowledging the bad key.
        EXPECT_EQ(link.peer.frames(11, 0.3).size(), 10u);  // no session init follows
    }
    {
        // Both binding types refused.
        Link link;
        link.peer.start({connectStep(), secStep(0, CpcClass::UNBIND_REQUEST_ID, 0),
                         secStep(1, CpcClass::BINDING_REQUEST_ID, 0x24),
                         secStep(2, CpcClass::BINDING_REQUEST_ID, 0x24)});
        EXPECT_FALSE(link.cpc.security(std::nullopt));
    }
    {
        // The endpoint connect fails: nothing is sent on endpoint 1.
        Link link;
        link.peer.start(
            {{1, cat({sFrame(0, 1), iFrame(0, 0, cpctest::sysEnv(6, 0, hex("01 10 00 00 00")))})}});
        EXPECT_FALSE(link.cpc.security(std::string("00")));
        // The two frames are the connect request and the acknowledgement of its reply.
        EXPECT_EQ(link.peer.frames(3, 0.3).size(), 2u);
    }
}

TEST(CpcSecurity, ReplyChecksAndSequenceReuse) {
    Link link;
    const auto reply = [](uint8_t seq, const Bytes& env) {
        return Step{0, cat({sFrame(1, (seq + 1) % 8), iFrame(1, seq, env)})};
    };
    // Each reply has sequence number 0, so the script fits only while the tool keeps sending its
    // requests with 0. In the third row the length field says 5, but just the 4 status bytes
    // follow.
    std::vector<Step> steps = {
        reply(0, secEnv(5, 0, {}, false)),         // response bit missing
        reply(0, secEnv(4, 0, {})),                // another command
        reply(0, hex("05 00 05 80 00 00 00 00")),  // length disagrees
        reply(0, hex("00 00 05 80")),              // no status
        reply(0, secEnv(5, 0x12, hex("AB"))),      // fine
    };
    // From the second step on, the acknowledgement of the previous reply comes before the request.
    // The first step has nothing before it and waits for the request alone.
    for (auto& s : steps) s.frames = 2;
    steps[0].frames = 1;
    link.peer.start(steps);
    EXPECT_EQ(link.cpc._send_security(5, {}).status, CpcStatus::STATUS_INVALID_RESPONCE);
    EXPECT_EQ(link.cpc._send_security(5, {}).status, CpcStatus::STATUS_DECODE_CMD);
    EXPECT_EQ(link.cpc._send_security(5, {}).status, CpcStatus::STATUS_PAYLOAD_NONE);
    EXPECT_EQ(link.cpc._send_security(5, {}).status, CpcStatus::STATUS_WRONG_LEN_PAYLOAD);
    // That last failure came after a good exchange: its sequence number stays spent.
    EXPECT_EQ(link.cpc.endpointRecord(1).seq_info, 1);
    // Set back by hand, because the last scripted reply acknowledges a request numbered 0.
    link.cpc.endpointRecord(1).seq_info = 0;
    const CpcResult ok = link.cpc._send_security(5, {});
    // STATUS_SUCCESS speaks for the exchange alone; the secondary's own status, here 0x12, is
    // handed over separately in status_security.
    EXPECT_EQ(ok.status, CpcStatus::STATUS_SUCCESS);
    EXPECT_EQ(ok.status_security, 0x12u);
    EXPECT_EQ(ok.payload, hex("AB"));
    const auto frames = link.peer.frames(10);
    ASSERT_EQ(frames.size(), 10u);
    for (size_t i = 0; i < 10; i += 2) EXPECT_EQ(frames[i][4], 0x00) << i;  // sequence 0 each time
}

}  // namespace
