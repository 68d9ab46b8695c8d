// The board simulator driven over its pseudo-terminal with CPC frames put together here as a
// primary would send them (with the codec's header, checksum and nonce functions, not the tool's
// exchange code), and checked against the documented example frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/crc16.h"
#include "base/crypto.h"
#include "cpc/cpc_test_util.h"
#include "cpc/frame.h"
#include "support/process.h"

namespace {

using ulx::Bytes;
using ulx::testing::Simulator;
using Clock = std::chrono::steady_clock;

using cpctest::hex;
using namespace ulx::cpc;

void le(Bytes& out, uint64_t v, size_t n) { ulx::appendInt(out, v, n); }

// Throws when the field would run past the end, so a short frame ends the test with an exception
// instead of a read outside the buffer. The result holds 32 bits, so n is at most 4.
uint32_t readLe(const Bytes& d, size_t at, size_t n) {
    if (at + n > d.size()) throw std::out_of_range("readLe");
    return static_cast<uint32_t>(ulx::ulx_costruct_int(d.data() + at, n, n));
}

// The raw bytes are kept whole, header and checksums included, because the checksum tests and the
// decryption work on them. The field stays empty for an acknowledgement, which has no payload.
struct Frame {
    Bytes raw;
    uint8_t endpoint = 0;
    uint8_t control = 0;
    Bytes field;  // payload field without FCS
};

// The keys of one session (the codec's record) and its counters as the primary keeps them.
struct Session {
    SessionRecord keys;
    // Both counters are kept per endpoint and feed the nonces, so they must move in step with the
    // board's. One missed or repeated count makes the following frames on that endpoint
    // undecryptable.
    uint32_t tx[256] = {};
    uint32_t rx[256] = {};
};

// The primary's end of the line.
class Line {
  public:
    // If the device cannot be opened, the descriptor stays -1 and ok() reports it. O_NOCTTY stops
    // the pseudo-terminal from becoming the controlling terminal of the test, and O_CLOEXEC keeps
    // it from leaking into programs started later.
    explicit Line(const std::string& device) {
        fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        // Raw mode turns off echo, line buffering and character translation, which would otherwise
        // alter binary frames.
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
        setSpeed(B115200);
    }
    ~Line() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // The host's line speed, as the board sees it on its side of the pseudo-terminal.
    void setSpeed(speed_t speed) {
        // Reads the current settings first, so that a change of speed keeps the raw mode.
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfsetispeed(&tio, speed);
        ::cfsetospeed(&tio, speed);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }

    void write(const Bytes& data) {
        // A short write counts as a failure. The ASSERT returns from this method only, so the test
        // itself runs on.
        ASSERT_EQ(::write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

    // One byte within the deadline; empty on time-out or when the line is gone.
    std::optional<uint8_t> byte(Clock::time_point deadline) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() < 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // The remaining time is cut to whole milliseconds, so the extra one avoids a busy
            // loop: with 0.4 ms left the count is 0, and poll would return at once.
            const int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            // A time-out or an interrupted call goes round again, and the deadline check above
            // decides whether to stop.
            if (rc <= 0) continue;
            uint8_t b;
            const ssize_t n = ::read(fd_, &b, 1);
            if (n == 1) return b;
            // Poll reported something but no byte could be read, which means the other end has
            // closed. Setting the flag lets tests tell this from a plain time-out.
            gone_ = true;
            return std::nullopt;
        }
    }

    // One whole frame (noise before the flag skipped), or nothing within `ms`.
    std::optional<Frame> frame(int ms = 1500) {
        // One deadline covers the whole frame, not each byte, so a frame that stalls half-way also
        // gives nothing.
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        Frame f;
        for (;;) {
            auto b = byte(deadline);
            if (!b) return std::nullopt;
            // Any 0x14 is taken as a frame start without checking the header, so noise injected
            // for this reader must not contain that byte. Checksums are left to the caller, which
            // lets tests receive corrupted frames.
            if (*b == 0x14) break;
            ++skipped;
        }
        f.raw.push_back(0x14);
        while (f.raw.size() < 7) {
            auto b = byte(deadline);
            if (!b) return std::nullopt;
            f.raw.push_back(*b);
        }
        // The length field counts the payload together with its two FCS bytes. The reset reply
        // announces 0x0A, so 7 + 10 = 17 bytes are collected.
        const size_t len = f.raw[2] | (f.raw[3] << 8);
        while (f.raw.size() < 7 + len) {
            auto b = byte(deadline);
            if (!b) return std::nullopt;
            f.raw.push_back(*b);
        }
        f.endpoint = f.raw[1];
        f.control = f.raw[4];
        // An acknowledgement has length 0 and no FCS to cut off.
        if (len >= 2) f.field.assign(f.raw.begin() + 7, f.raw.end() - 2);
        return f;
    }

    bool gone() const { return gone_; }
    // Adds up over all calls of frame() and is not cleared between them.
    size_t skipped = 0;

  private:
    int fd_ = -1;
    bool gone_ = false;
};

bool hcsOk(const Frame& f) { return headerChecksumValid(f.raw.data()); }
// A frame without a payload has no FCS and gives false, so this must not be asked of an
// acknowledgement. The checksum covers the field only, since the header has its own.
bool fcsOk(const Frame& f) {
    const size_t n = f.raw.size();
    return n > SLI_CPC_HDLC_HEADER_RAW_SIZE &&
           ulx::calcSigmaCRC16(0, f.field) == readLe(f.raw, n - SLI_CPC_HDLC_FCS_SIZE, 2);
}

// A primary's frame: I-frames (type 0) carry seq, U-frames control 0xC4, S-frames 0x80|ack.
Bytes buildFrame(uint8_t ep, uint8_t control, const Bytes& data, Session* s = nullptr) {
    // The top two control bits give the type: 0x08 and 0x18 are I-frames, 0x82 is an S-frame and
    // 0xC4 a U-frame. Only I-frames outside endpoint 1 are encrypted, because endpoint 1 sets the
    // session up.
    const bool super = (control >> 6) == 2;
    const bool info = (control >> 6) < 2;
    const bool enc = s && info && ep != 1;
    // The length must be final before the header is built, since the header is authenticated with
    // the payload. Eight data bytes give 10 in clear and 18 with the 8-byte tag; an
    // acknowledgement gives 0.
    const size_t len = data.size() + (super ? 0 : 2) + (enc ? 8 : 0);
    const Bytes head = frameHeader(ep, len, control);
    Bytes field = data;
    if (enc)
        field = *ulx::crypto::aes256GcmEncrypt(s->keys.tmp_session_key,
                                               txNonce(ep, s->keys, s->tx[ep]++), head, data, 8);
    return finishFrame(head, field, !super);
}

// Call it once for each encrypted frame and in the order of arrival: the receive counter moves on
// even when decryption fails.
std::optional<Bytes> open(Frame& f, Session& s) {
    return ulx::crypto::aes256GcmDecrypt(s.keys.tmp_session_key,
                                         rxNonce(f.endpoint, s.keys, s.rx[f.endpoint]++),
                                         rxAad(f.raw.data()), f.field, 8);
}

// These frames are written out byte by byte instead of being built by buildFrame, so a mistake in
// the shared codec functions cannot hide on both sides.
const Bytes kResetRequest = hex("14 00 06 00 C4 34 A6 01 00 00 00 B4 76");
const Bytes kResetReply = hex("14 00 0A 00 C4 55 D3 01 00 04 00 00 00 00 00 72 41");
const Bytes kGetProtocolVersion = hex("14 00 0A 00 08 95 CB 02 00 04 00 01 00 00 00 B3 FF");
// Control 0x18 is sequence number 1 on endpoint 0, so this frame is valid only after
// kGetProtocolVersion has used number 0.
const Bytes kConnectEndpoint12 = hex("14 00 0B 00 18 94 EE 03 01 05 00 0C 10 00 00 05 19 D3");

// Frames the board sends from power-on: #1 the reset reply, #2 the boot frame, then #3 the
// acknowledgement and #4 the value of the protocol-version request this sends; true when the
// first two came.
bool resetThenAskProtocolVersion(Line& line) {
    // Both frames are read before the request goes out, which leaves its acknowledgement and value
    // unread for the caller to examine.
    line.write(kResetRequest);
    const bool reply = line.frame().has_value();
    const bool boot = line.frame().has_value();
    line.write(kGetProtocolVersion);
    return reply && boot;
}

// The primary's side of one link: sequence numbers, system sequence byte, session.
class Primary {
  public:
    // Keeps a reference, so the line must outlive the object.
    explicit Primary(Line& line) : line_(line) {}

    bool reset() {
        line_.write(buildFrame(0, 0xC4, {1, sys_seq_++, 0, 0}));
        auto r = line_.frame();
        // On this early return the sequence numbers and session stay as they were. They are
        // cleared only once a proper reply has come.
        if (!r || r->endpoint != 0 || r->field.size() < 8 || r->field[0] != 1) return false;
        // The boot frame has to be taken off the line, or the next exchange would read it as its
        // acknowledgement. Its absence is not an error here.
        line_.frame(300);  // what the secondary sends as it comes up
        // The board starts again from zero without a session, so every counter must follow, even
        // when the status below is not OK.
        for (auto& s : seq_) s = 0;
        sys_seq_ = 0;
        if (session_) session_.reset();
        return readLe(r->field, 4, 4) == 0;
    }

    // One I-frame exchange; the reply payload (decrypted), or nothing.
    std::optional<Bytes> exchange(uint8_t ep, const Bytes& payload, int ms = 1500) {
        // The sequence number sits in bits 4 to 6, and endpoint 0 also sets 0x08. Number 1 gives
        // 0x18 on endpoint 0 and 0x10 elsewhere.
        const uint8_t control = static_cast<uint8_t>((seq_[ep] << 4) | (ep == 0 ? 0x08 : 0x00));
        // Numbers run modulo 8, so 0 follows 7. The step is taken before sending and is not undone
        // when the exchange fails.
        seq_[ep] = (seq_[ep] + 1) & 7;
        Session* s = session_ ? &*session_ : nullptr;
        line_.write(buildFrame(ep, control, payload, s));
        auto ack = line_.frame(ms);
        // The acknowledgement must name the next number expected: a request sent as 0 is
        // acknowledged with 1.
        if (!ack || !hcsOk(*ack) || ack->endpoint != ep || (ack->control & 7) != seq_[ep])
            return std::nullopt;
        auto reply = line_.frame(ms);
        if (!reply || !hcsOk(*reply) || !fcsOk(*reply) || reply->endpoint != ep)
            return std::nullopt;
        // Each exchange uses one I-frame in each direction, so the two counts stay equal and one
        // number serves for both acknowledgements.
        line_.write(buildFrame(ep, static_cast<uint8_t>(0x80 | seq_[ep]), {}));
        // Mirrors the condition in buildFrame: endpoint 1 stays in clear even while a session is
        // open.
        if (s && ep != 1) return open(*reply, *s);
        return reply->field;
    }

    // The envelope is the command, a sequence byte, a two-byte length that includes the four
    // property bytes, the property and the value. Connecting endpoint 12 has length 5 for one
    // value byte.
    std::optional<Bytes> property(uint8_t cmd, uint32_t prop, const Bytes& value = {}) {
        Bytes env{cmd, sys_seq_++};
        le(env, 4 + value.size(), 2);
        le(env, prop, 4);
        env.insert(env.end(), value.begin(), value.end());
        auto r = exchange(0, env);
        // Nothing is returned when the reply is missing or is about another property. A reply
        // without a value gives empty bytes instead, and tests tell the two apart.
        if (!r || r->size() < 8 || (*r)[0] != 6 || readLe(*r, 4, 4) != prop) return std::nullopt;
        return Bytes(r->begin() + 8, r->end());
    }

    // Security request: (status, reply data).
    std::optional<std::pair<uint32_t, Bytes>> security(uint16_t cmd, const Bytes& data) {
        Bytes env;
        le(env, data.size(), 2);
        le(env, cmd, 2);
        env.insert(env.end(), data.begin(), data.end());
        auto r = exchange(1, env);
        // The reply repeats the command with bit 15 set, so command 4 comes back as 0x8004. Its
        // length covers the status and the data, everything after the first 4 bytes. A non-zero
        // status is still returned, for the caller to judge.
        if (!r || r->size() < 8 || readLe(*r, 2, 2) != (cmd | 0x8000u) ||
            readLe(*r, 0, 2) != r->size() - 4)
            return std::nullopt;
        return std::make_pair(readLe(*r, 4, 4), Bytes(r->begin() + 8, r->end()));
    }

    // Endpoint 1 must be connected first. True means only that the randoms were exchanged: a wrong
    // binding key is not noticed until the first encrypted request stays unanswered.
    bool openSession(const Bytes& binding_key) {
        Bytes r1 = *ulx::crypto::randomBytes(64);
        auto r = security(4, r1);
        if (!r || r->first != 0 || r->second.size() != 64) return false;
        const Bytes& r2 = r->second;
        // The first halves of both randoms give the nonce ids, the second halves and the binding
        // key give the session key. The primary's part always comes before the secondary's, as the
        // board has to hash the same bytes.
        Bytes a(r1.begin(), r1.begin() + 32);
        a.insert(a.end(), r2.begin(), r2.begin() + 32);
        const Bytes h = ulx::crypto::sha256(a);
        Bytes b(r1.begin() + 32, r1.end());
        b.insert(b.end(), r2.begin() + 32, r2.end());
        b.insert(b.end(), binding_key.begin(), binding_key.end());
        // Created after the exchange, because that still runs without a session. A fresh record
        // also starts all nonce counters at zero.
        session_.emplace();
        session_->keys.tmp_session_key = ulx::crypto::sha256(b);
        // Each id takes 7 bytes, 0 to 6 and 8 to 14 of the digest; byte 7 is skipped.
        session_->keys.nonce_primary_session_id.assign(h.begin(), h.begin() + 7);
        session_->keys.nonce_secondary_session_id.assign(h.begin() + 8, h.begin() + 15);
        return true;
    }

    bool connect(uint8_t ep) {
        // Sets the endpoint's state property, for example 0x100C for endpoint 12, to 5. The
        // connection counts as made only if the board answers with 5 as well.
        auto v = property(3, 0x1000u + ep, {5});
        return v && *v == Bytes{5};
    }

  private:
    Line& line_;
    // One 3-bit sequence number per endpoint, while the byte in sys_seq_ belongs to the system
    // envelope and wraps at 256.
    uint8_t seq_[256] = {};
    uint8_t sys_seq_ = 0;
    std::optional<Session> session_;
};

std::optional<uint32_t> capabilities(Primary& p) {
    auto v = p.property(2, 2);
    // A reply of any size but four bytes counts as no answer, not as zero capabilities.
    if (!v || v->size() != 4) return std::nullopt;
    return readLe(*v, 0, 4);
}

TEST(SimBoard, ResetAndVersionsMatchTheExampleFrames) {
    Simulator sim;
    Line line(sim.device());
    ASSERT_TRUE(line.ok());

    line.write(kResetRequest);
    auto reply = line.frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw, kResetReply);
    // The secondary announces its restart on the system endpoint.
    auto boot = line.frame();
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->endpoint, 0);
    EXPECT_TRUE(hcsOk(*boot) && fcsOk(*boot));

    line.write(kGetProtocolVersion);
    auto ack = line.frame();
    ASSERT_TRUE(ack);
    // The low three control bits hold the next number expected, so 0x81 acknowledges frame 0.
    EXPECT_EQ(ack->raw, hex("14 00 00 00 81 F5 0C"));
    auto value = line.frame();
    ASSERT_TRUE(value);
    EXPECT_EQ(value->field, hex("06 00 05 00 01 00 00 00 04"));
    EXPECT_TRUE(fcsOk(*value));
    // The value frame repeats the acknowledgement number in its own control byte.
    EXPECT_EQ(value->control & 0x07, 1);
    line.write(hex("14 00 00 00 81 F5 0C"));  // the primary acknowledges

    line.write(kConnectEndpoint12);
    ack = line.frame();
    ASSERT_TRUE(ack);
    // The connect request had sequence number 1, so the acknowledgement names 2.
    EXPECT_EQ(ack->control, 0x82);
    value = line.frame();
    ASSERT_TRUE(value);
    EXPECT_EQ(value->field, hex("06 01 05 00 0C 10 00 00 05"));
}

TEST(SimBoard, ProfileShapesVersionsCapabilitiesAndEndpointStates) {
    Simulator sim({"--security", "off", "--endpoints", "0,12,13", "--cpc-version", "5.1.2",
                   "--app-version", "", "--protocol-version", "5"});
    Line line(sim.device());
    Primary p(line);
    ASSERT_TRUE(p.reset());
    EXPECT_EQ(p.property(2, 1), Bytes{5});
    // The version is three 32-bit little-endian numbers, so 5.1.2 takes 12 bytes.
    EXPECT_EQ(p.property(2, 3), hex("05000000 01000000 02000000"));
    // An empty version text must still be answered, with no value bytes.
    EXPECT_EQ(p.property(2, 4), Bytes{});
    EXPECT_EQ(capabilities(p), 0u);
    auto states = p.property(2, 0x1100);
    ASSERT_TRUE(states);
    // Each endpoint takes four bits, so 256 endpoints fill 128 bytes, with the even endpoint in
    // the low half. Endpoints 12 and 13 share byte 6, hence 0x11, while endpoint 0 alone gives
    // 0x01 in byte 0.
    ASSERT_EQ(states->size(), 128u);
    EXPECT_EQ((*states)[0], 0x01);
    EXPECT_EQ((*states)[6], 0x11);
    EXPECT_EQ(std::count(states->begin(), states->end(), 0), 126);
    EXPECT_TRUE(p.connect(12));
    EXPECT_FALSE(p.connect(5));
    // Endpoint 1 cannot be connected while security is off.
    EXPECT_FALSE(p.connect(1));
}

TEST(SimBoard, EndpointListThatCannotBeDelivered) {
    Simulator sim({"--endpoints-fail"});
    Line line(sim.device());
    Primary p(line);
    ASSERT_TRUE(p.reset());
    EXPECT_FALSE(p.property(2, 0x1100));
    EXPECT_TRUE(p.property(2, 1));  // the link goes on
}

TEST(SimBoard, ResetStatusOtherThanOk) {
    Simulator sim({"--reset-status", "114"});
    Line line(sim.device());
    // Sent by hand because Primary::reset gives false for any status but 0 and would hide the
    // value.
    line.write(kResetRequest);
    auto reply = line.frame();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->field.size(), 8u);
    EXPECT_EQ(readLe(reply->field, 4, 4), 114u);
}

TEST(SimBoard, PlainTextBindingPersistsAcrossRestartsAndRuns) {
    ulx::testing::TempDir dir;
    const std::string state = dir.file("board.json");
    const Bytes key = hex("00112233445566778899AABBCCDDEEFF");
    {
        Simulator sim({"--state", state});
        Line line(sim.device());
        Primary p(line);
        ASSERT_TRUE(p.reset());
        EXPECT_EQ(capabilities(p), 1u);
        ASSERT_TRUE(p.connect(1));
        // Not bound yet: a session cannot be opened.
        auto r = p.security(4, Bytes(64, 7));
        ASSERT_TRUE(r);
        EXPECT_NE(r->first, 0u);
        // Only an answer is required here; the status of an unbind with no binding in place is
        // left open.
        ASSERT_TRUE(p.security(5, {}));
        r = p.security(1, {0});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->first, 0u);
        r = p.security(2, key);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->first, 0u);
        ASSERT_TRUE(p.openSession(key));
        // Encrypted both ways from here on.
        EXPECT_EQ(capabilities(p), 1u);
        EXPECT_TRUE(p.connect(5));
        EXPECT_EQ(p.property(2, 1), Bytes{4});
        // The board restarts: no session, the binding stays.
        ASSERT_TRUE(p.reset());
        EXPECT_EQ(capabilities(p), 1u);
        ASSERT_TRUE(p.connect(1));
        ASSERT_TRUE(p.openSession(key));
        EXPECT_EQ(capabilities(p), 1u);
    }
    // The state file keeps no key in a form other than the board's flash, readable by the
    // owner only.
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    // No permission bit may be set for the group or for others.
    EXPECT_EQ(st.st_mode & 077, 0u);
    {
        Simulator sim({"--state", state});
        Line line(sim.device());
        Primary p(line);
        ASSERT_TRUE(p.reset());
        ASSERT_TRUE(p.connect(1));
        ASSERT_TRUE(p.openSession(key));
        EXPECT_EQ(p.property(2, 1), Bytes{4});
    }
    {
        // A wrong key opens a session that the board cannot read: no answer.
        Simulator sim({"--state", state});
        Line line(sim.device());
        Primary p(line);
        ASSERT_TRUE(p.reset());
        ASSERT_TRUE(p.connect(1));
        // The key differs in its first byte only. The randoms are exchanged all the same, so
        // opening succeeds and the mismatch shows in the next request.
        ASSERT_TRUE(p.openSession(hex("FF112233445566778899AABBCCDDEEFF")));
        EXPECT_FALSE(p.property(2, 1));
    }
}

TEST(SimBoard, X25519BindingWhenPlainTextIsRefused) {
    Simulator sim({"--plaintext-refused"});
    Line line(sim.device());
    Primary p(line);
    ASSERT_TRUE(p.reset());
    ASSERT_TRUE(p.connect(1));
    auto r = p.security(1, {0});
    ASSERT_TRUE(r);
    EXPECT_NE(r->first, 0u);
    r = p.security(1, {1});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->first, 0u);
    auto mine = ulx::crypto::x25519Generate();
    ASSERT_TRUE(mine);
    Bytes pub = mine->public_key;
    // Keys cross the line in the reverse of the library's byte order, so the own key is turned
    // before sending and the peer's after receiving.
    std::reverse(pub.begin(), pub.end());
    r = p.security(3, pub);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->first, 0u);
    ASSERT_EQ(r->second.size(), 32u);
    Bytes peer = r->second;
    std::reverse(peer.begin(), peer.end());
    Bytes secret = *ulx::crypto::x25519Derive(mine->private_key, peer);
    // The secret is reversed before the hash as well, and 16 of the 32 digest bytes make the
    // binding key. Any other order would open a session the board cannot read.
    std::reverse(secret.begin(), secret.end());
    const Bytes digest = ulx::crypto::sha256(secret);
    const Bytes key(digest.begin(), digest.begin() + 16);
    ASSERT_TRUE(p.openSession(key));
    EXPECT_EQ(p.property(2, 1), Bytes{4});
}

TEST(SimBoard, OpenThreadRepliesCarryABigEndianLength) {
    Simulator sim({"--security", "off"});
    Line line(sim.device());
    Primary p(line);
    ASSERT_TRUE(p.reset());
    ASSERT_TRUE(p.connect(12));
    // Spinel: get the protocol version.
    auto r = p.exchange(12, hex("81 02 01"));
    ASSERT_TRUE(r);
    ASSERT_GE(r->size(), 2u);
    // A first pair of 00 05 means that five bytes follow. The CPC fields in these tests are
    // little-endian, so readLe would give the wrong number here.
    EXPECT_EQ(static_cast<size_t>(((*r)[0] << 8) | (*r)[1]), r->size() - 2);
}

TEST(SimBoard, FaultsOnSentFrames) {
    // Frames the board sends: #1 reset reply, #2 boot frame, #3 ack, #4 property value.
    {
        // The noise goes before the acknowledgement, the third frame sent, and contains no flag
        // byte, so the reader counts exactly three skipped bytes.
        Simulator sim({"--noise", "3", "--noise-bytes", "01 02 03"});
        Line line(sim.device());
        ASSERT_TRUE(resetThenAskProtocolVersion(line));
        auto ack = line.frame();
        ASSERT_TRUE(ack);
        EXPECT_EQ(line.skipped, 3u);
    }
    {
        Simulator sim({"--corrupt-hcs", "3", "--corrupt-fcs", "4"});
        Line line(sim.device());
        ASSERT_TRUE(resetThenAskProtocolVersion(line));
        auto ack = line.frame();
        ASSERT_TRUE(ack);
        // The frame still arrives because the reader goes by the length field and does not test
        // the checksum.
        EXPECT_FALSE(hcsOk(*ack));
        auto value = line.frame();
        ASSERT_TRUE(value);
        EXPECT_TRUE(hcsOk(*value));
        EXPECT_FALSE(fcsOk(*value));
    }
    {
        // The first reply is held back 400 ms, so it misses the 200 ms wait and arrives within the
        // next one.
        Simulator sim({"--delay-reply", "1:400"});
        Line line(sim.device());
        line.write(kResetRequest);
        EXPECT_FALSE(line.frame(200));
        EXPECT_TRUE(line.frame(1000));
    }
}

TEST(SimBoard, WrongAcknowledgementNumber) {
    Simulator sim({"--wrong-ack", "3"});
    Line line(sim.device());
    ASSERT_TRUE(resetThenAskProtocolVersion(line));
    auto ack = line.frame();
    ASSERT_TRUE(ack);
    // The right number would be 0x81. The header checksum is valid, so the number alone is wrong.
    EXPECT_EQ(ack->control, 0x80);
    EXPECT_TRUE(hcsOk(*ack));
}

TEST(SimBoard, SilenceStopAndVanish) {
    {
        Simulator sim({"--silent"});
        Line line(sim.device());
        line.write(kResetRequest);
        EXPECT_FALSE(line.frame(300));
    }
    {
        // The count is in requests, not frames: the reset is answered in full with its boot frame,
        // and the second request gets nothing while the process lives on.
        Simulator sim({"--stop-after", "1"});
        Line line(sim.device());
        EXPECT_TRUE(resetThenAskProtocolVersion(line));
        EXPECT_FALSE(line.frame(300));
        EXPECT_TRUE(sim.running());
    }
    {
        // Both requests are answered before the process ends, so the acknowledgement and the value
        // still arrive.
        Simulator sim({"--exit-after", "2"});
        Line line(sim.device());
        EXPECT_TRUE(resetThenAskProtocolVersion(line));
        EXPECT_TRUE(line.frame());  // ack
        EXPECT_TRUE(line.frame());  // value
        EXPECT_FALSE(line.frame(2000));
        // Tells a closed device from mere silence, which would also give no frame.
        EXPECT_TRUE(line.gone());
    }
    {
        // The device goes in the middle of an exchange: the request is never answered.
        Simulator sim({"--exit-at", "2"});
        Line line(sim.device());
        EXPECT_TRUE(resetThenAskProtocolVersion(line));
        EXPECT_FALSE(line.frame(2000));
        EXPECT_TRUE(line.gone());
    }
    {
        // The first restart, inside reset(), works normally; the second one is the last.
        Simulator sim({"--die-at-restart", "2"});
        Line line(sim.device());
        Primary p(line);
        ASSERT_TRUE(p.reset());
        line.write(kResetRequest);
        EXPECT_TRUE(line.frame());      // the reply still goes out
        EXPECT_FALSE(line.frame(500));  // but the board never comes back
        line.write(kResetRequest);
        EXPECT_FALSE(line.frame(300));
    }
}

TEST(SimBoard, ServesOneRunAfterAnother) {
    ulx::testing::TempDir dir;
    const std::string link = dir.file("board");
    Simulator sim({"--link", link});
    // Each round opens the device anew and starts with a new Primary, as separate tool runs would.
    for (int run = 0; run < 3; ++run) {
        Line line(link);
        ASSERT_TRUE(line.ok());
        Primary p(line);
        // From the second round on, the board still holds a header that announces ten more bytes.
        // It must not take the reset request for that payload.
        EXPECT_TRUE(p.reset()) << "run " << run;
        EXPECT_EQ(p.property(2, 1), Bytes{4});
        // A run that ends in the middle of a frame does not swallow the next run's request.
        line.write(Bytes(kGetProtocolVersion.begin(), kGetProtocolVersion.begin() + 7));
    }
    EXPECT_TRUE(sim.running());
}

TEST(SimBoard, BytesAtAnotherSpeedAreLost) {
    Simulator sim({"--baud", "460800"});
    Line line(sim.device());  // opens at 115200
    line.write(kResetRequest);
    EXPECT_FALSE(line.frame(300));
    // The same descriptor changes speed, so nothing but the line speed differs between the lost
    // request and the answered one.
    line.setSpeed(B460800);
    line.write(kResetRequest);
    EXPECT_TRUE(line.frame());
}

TEST(SimBoard, HuntsForFramesInTheHostsNoise) {
    Simulator sim;
    Line line(sim.device());
    // Noise, a flag whose header checksum fails, then a whole request.
    Bytes noisy = hex("00 FF 14 00 0A 00 08 00 00 55");
    // The false header is that of the version request with its checksum zeroed, and it announces
    // ten payload bytes. A board that believed the length would swallow part of the real request.
    noisy.insert(noisy.end(), kResetRequest.begin(), kResetRequest.end());
    line.write(noisy);
    auto reply = line.frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw, kResetReply);
    // Takes the boot frame off the line; otherwise the check for silence below would find it.
    line.frame();
    // A request whose FCS fails is not answered; the next one is.
    Bytes bad = kGetProtocolVersion;
    // Flips one bit in the last FCS byte, leaving the header valid.
    bad.back() ^= 1;
    line.write(bad);
    EXPECT_FALSE(line.frame(300));
    // The dropped frame did not use up its sequence number, so the identical request with number 0
    // is accepted.
    line.write(kGetProtocolVersion);
    EXPECT_TRUE(line.frame());
}

TEST(SimBoard, TraceShowsFramesButNoKey) {
    ulx::testing::TempDir dir;
    const std::string trace = dir.file("trace.log");
    const Bytes key = hex("A1B2C3D4E5F60718293A4B5C6D7E8F90");
    {
        Simulator sim({"--trace", trace});
        Line line(sim.device());
        Primary p(line);
        ASSERT_TRUE(p.reset());
        ASSERT_TRUE(p.connect(1));
        ASSERT_TRUE(p.security(1, {0}));
        ASSERT_TRUE(p.security(2, key));
        ASSERT_TRUE(p.openSession(key));
        EXPECT_TRUE(p.property(2, 1));
    }
    const std::string text = ulx::testing::readFile(trace);
    // The trace must really contain frames, the session and encrypted traffic, or the absence of
    // the key would prove nothing.
    EXPECT_NE(text.find("RX ep=0 ctl=C4 U"), std::string::npos);
    EXPECT_NE(text.find("session opened"), std::string::npos);
    EXPECT_NE(text.find("enc"), std::string::npos);
    // Looks for the start of the key both as a spaced dump and as joined digits.
    EXPECT_EQ(text.find("A1 B2 C3 D4"), std::string::npos);
    EXPECT_EQ(text.find("A1B2C3D4"), std::string::npos);
}

// A key share that the board drops unread (its FCS fails, or the security endpoint is not
// open) is not shown in the trace either.
TEST(SimBoard, TraceShowsNoKeyOfADroppedKeyShare) {
    ulx::testing::TempDir dir;
    const Bytes key = hex("A1B2C3D4E5F60718293A4B5C6D7E8F90");
    Bytes env;
    le(env, key.size(), 2);
    le(env, 2, 2);  // plain-text key share
    env.insert(env.end(), key.begin(), key.end());
    Bytes bad_fcs = buildFrame(1, 0x10, env);
    // Only the last FCS byte changes, so the header passes and the board has the whole key share
    // in hand when it drops it.
    bad_fcs.back() ^= 0x55;
    for (const char* security : {"on", "off"}) {
        const std::string trace = dir.file(std::string("trace-") + security);
        {
            Simulator sim({"--trace", trace, "--security", security});
            Line line(sim.device());
            Primary p(line);
            ASSERT_TRUE(p.reset());
            line.write(bad_fcs);
            EXPECT_FALSE(line.frame(300));
            if (std::string(security) == "off") {
                // This one has a valid FCS and is dropped because of its endpoint, which is the
                // second way to lose a key share.
                line.write(buildFrame(1, 0x00, env));  // the security endpoint is not served
                EXPECT_FALSE(line.frame(300));
            }
            // The dropped frames were on endpoint 1, so the numbering on endpoint 0 is untouched
            // and the query goes through.
            EXPECT_EQ(p.property(2, 1), Bytes{4});  // the board still answers
        }
        const std::string text = ulx::testing::readFile(trace);
        EXPECT_NE(text.find("dropped"), std::string::npos) << text;
        EXPECT_EQ(text.find("A1 B2 C3 D4"), std::string::npos) << text;
        // A second stretch of the key, bytes 5 to 8, catches a trace that masks only the
        // beginning.
        EXPECT_EQ(text.find("E5 F6 07 18"), std::string::npos) << text;
    }
}

// The state file is replaced through a temporary file of its own: a link planted where a
// fixed temporary name would be is never followed, and the file it points at stays as it was.
TEST(SimBoard, StateFileIsWrittenWithoutFollowingALink) {
    ulx::testing::TempDir dir;
    const std::string state = dir.file("board.json");
    const std::string victim = dir.file("victim");
    {
        std::ofstream v(victim);
        v << "precious\n";
    }
    ASSERT_EQ(::symlink(victim.c_str(), (state + ".tmp").c_str()), 0);
    {
        // The bound key gives the simulator something to store, so the state file really is
        // written.
        Simulator sim({"--state", state, "--bound-key", "00112233445566778899AABBCCDDEEFF"});
        Line line(sim.device());
        Primary p(line);
        ASSERT_TRUE(p.reset());
    }
    EXPECT_EQ(ulx::testing::readFile(victim), "precious\n");
    struct stat st {};
    // lstat does not follow links, so a state path that had become a link would be seen as one.
    ASSERT_EQ(::lstat(state.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    // The file holds the key as readable digits, which is why the permission check above matters.
    EXPECT_NE(ulx::testing::readFile(state).find("00112233445566778899AABBCCDDEEFF"),
              std::string::npos);
}

TEST(SimBoard, LinkReplacesAStaleLinkButNoOtherFile) {
    ulx::testing::TempDir dir;
    const std::string link = dir.file("board");
    // The link points nowhere, as one left behind by a simulator that has ended would.
    ASSERT_EQ(::symlink("/nonexistent/device", link.c_str()), 0);
    {
        Simulator sim({"--link", link});
        // readlink adds no terminator, so the buffer is zeroed and its last byte is kept out of
        // the call.
        char target[256] = {};
        ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), sim.device());
    }
    // Gone with the simulator.
    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0);

    const std::string file = dir.file("plain");
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    const auto r = ulx::testing::run({ulx::testing::binPath("ulx_board_sim"), "--link", file}, 10);
    // Status 1 stands for a failure at start-up, while a bad command line gives 2 in the test
    // below. Standard output stays empty, so nobody takes a device name from it.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("not a symbolic link"), std::string::npos);
}

TEST(SimBoard, CommandLineErrors) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--noise", "x"},
                                                 {"--delay-reply", "3"},
                                                 {"--cpc-version", "1.2"},
                                                 {"--prop", "0x1100"},
                                                 {"--security", "maybe"},
                                                 {"--bound-key", "1234"},
                                                 {"--set", "ncp.no_such_setting=1"}}) {
        std::vector<std::string> argv{ulx::testing::binPath("ulx_board_sim")};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = ulx::testing::run(argv, 10);
        EXPECT_EQ(r.status, 2) << args[0];
        // rfind with position 0 tests only the start of the output, where the device line would
        // stand.
        EXPECT_EQ(r.out.rfind("PTY ", 0), std::string::npos) << args[0];
    }
}

TEST(SimBoard, ASecondOpenWhileInUseLosesNothing) {
    Simulator sim;
    Line line(sim.device());
    line.write(kResetRequest);
    ::usleep(200 * 1000);  // the reply and the boot frame are waiting to be read
    // Someone else opens and closes the device meanwhile.
    { Line other(sim.device()); }
    ::usleep(50 * 1000);
    // The waiting bytes must survive: the second open sets terminal modes and speed too, and
    // neither that nor its close may discard what is queued.
    auto reply = line.frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw, kResetReply);
}

// EZSP frames for the board's NCP behind endpoint 5: the version handshake and the vendor
// commands inside custom frames that restart the board or change its UART speed.
Bytes ezspVersion() { return {0x00, 0x00, 0x00, 13}; }
Bytes ezspCustom(uint8_t seq, const Bytes& payload) {
    // The payload size fits in one byte, so at most 255 bytes can be wrapped.
    Bytes f{seq, 0x00, 0x01, 0x47, 0x00, static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}
const Bytes kVendorSoftReset{0x08};
// The last four bytes are the speed, little-endian: 0x00070800 is 460800.
const Bytes kVendorUart460800{0xF8, 5, 0x00, 0x08, 0x07, 0x00};

// Sends one I-frame on endpoint 5 and takes the acknowledgement and whatever reply comes.
void zigbeeRequest(Line& line, uint8_t seq, const Bytes& ezsp) {
    // The frame is built without a session, so the simulator must run with security off. The
    // sequence number must stay within 0 to 7, since 8 shifted by four would turn the I-frame into
    // an acknowledgement.
    line.write(buildFrame(5, static_cast<uint8_t>(seq << 4), ezsp));
    ASSERT_TRUE(line.frame());  // acknowledgement
    // A missing reply is no failure, because a command that restarts the board may leave none. A
    // reply that comes must be acknowledged with the next number.
    if (auto reply = line.frame(300)) line.write(buildFrame(5, 0x80 | ((seq + 1) & 7), {}));
}

TEST(SimBoard, RebootThroughTheNcpSilencesTheBoardForAWhile) {
    Simulator sim({"--security", "off", "--reboot-silence", "600"});
    Line line(sim.device());
    Primary p(line);
    ASSERT_TRUE(p.reset());
    zigbeeRequest(line, 0, ezspVersion());
    zigbeeRequest(line, 1, ezspCustom(1, kVendorSoftReset));
    line.write(kResetRequest);
    // The 300 ms here and the 400 ms below add up to more than the 600 ms of silence.
    EXPECT_FALSE(line.frame(300));  // rebooting
    ::usleep(400 * 1000);
    EXPECT_TRUE(p.reset());  // back, as a freshly started secondary
    EXPECT_EQ(p.property(2, 1), Bytes{4});
}

TEST(SimBoard, RebootThatNeverEnds) {
    Simulator sim({"--security", "off", "--reboot-silence", "100", "--never-return"});
    Line line(sim.device());
    Primary p(line);
    ASSERT_TRUE(p.reset());
    zigbeeRequest(line, 0, ezspVersion());
    zigbeeRequest(line, 1, ezspCustom(1, kVendorSoftReset));
    ::usleep(300 * 1000);
    // By now the silence of 100 ms is long over, so only --never-return can explain the missing
    // reply, while the process itself keeps running.
    line.write(kResetRequest);
    EXPECT_FALSE(line.frame(500));
    EXPECT_TRUE(sim.running());
}

TEST(SimBoard, NewUartSpeedAfterTheSoftReset) {
    Simulator sim({"--security", "off"});
    Line line(sim.device());
    Primary p(line);
    ASSERT_TRUE(p.reset());
    zigbeeRequest(line, 0, ezspVersion());
    zigbeeRequest(line, 1, ezspCustom(1, kVendorUart460800));
    // The new speed waits for the restart: this request is still sent and acknowledged at 115200.
    zigbeeRequest(line, 2, ezspCustom(2, kVendorSoftReset));
    line.write(kResetRequest);
    EXPECT_FALSE(line.frame(300));  // the board listens at 460800 now
    line.setSpeed(B460800);
    EXPECT_TRUE(p.reset());
}

TEST(SimBoard, SurvivesGarbageAndAnswersAfterIt) {
    Simulator sim;
    Line line(sim.device());
    uint32_t state = 12345;  // fixed sequence, the same on every run
    for (int chunk = 0; chunk < 16; ++chunk) {
        Bytes junk(4096);
        for (auto& b : junk) {
            // The arithmetic wraps modulo 2^32. The byte is taken from bits 16 to 23, because the
            // lowest bits of such a generator repeat after a few steps.
            state = state * 1103515245u + 12345u;
            b = static_cast<uint8_t>(state >> 16);
        }
        line.write(junk);
    }
    ::usleep(400 * 1000);  // a frame start left waiting in the junk is given up
    // Reads until the line has been quiet for 100 ms, so the frame received below can only answer
    // the reset request.
    while (line.frame(100)) {
    }
    line.write(kResetRequest);
    auto reply = line.frame(2000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw, kResetReply);
    EXPECT_TRUE(sim.running());
}

}  // namespace

namespace {

unsigned long long statValue(const std::string& text, const std::string& name) {
    // The name is searched with its quotes, so a longer name ending the same way does not match. A
    // missing name gives the largest value, which no real count would reach.
    const auto at = text.find("\"" + name + "\": ");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(text.substr(at + name.size() + 4));
}

// Waits for the simulator to write its counts for the n-th time.
std::string statsDump(const Simulator& sim, const std::string& path, unsigned long long n) {
    // kill with 0 would signal the test's own process group, and with -1 every process it may
    // signal.
    if (sim.pid() <= 0) return "";
    ::kill(sim.pid(), SIGUSR1);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string text;
    while (Clock::now() < deadline) {
        text = ulx::testing::readFile(path);
        // The number must match exactly, so callers ask for 1, then 2, with one signal each. An
        // older or empty file leads to another try, and after ten seconds the last text is
        // returned for the failure message.
        if (!text.empty() && statValue(text, "dumps") == n) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return text;
}

TEST(SimBoard, PacedLineDeliversNoFasterThanTheUartAndCountsTheBytes) {
    ulx::testing::TempDir dir;
    const std::string stats = dir.file("stats.json");
    Simulator sim({"--security", "off", "--paced", "--stats", stats});
    Line line(sim.device());
    ASSERT_TRUE(line.ok());
    line.write(kResetRequest);
    ASSERT_TRUE(line.frame());
    ASSERT_TRUE(line.frame());
    const std::string before = statsDump(sim, stats, 1);
    EXPECT_EQ(statValue(before, "rx_bytes"), kResetRequest.size()) << before;
    // The reset reply and boot frame are already counted, so later transmit counts are compared
    // with this base.
    const unsigned long long tx0 = statValue(before, "tx_bytes");

    // Forty requests in one write: the board answers each with an acknowledgement and the
    // value, in order, but its replies cannot leave faster than 10 bits a byte at 115200.
    constexpr int kRequests = 40;
    // Forty copies of 17 bytes make 680. All carry sequence number 0, and the board is expected to
    // answer each with the same value.
    Bytes burst;
    for (int i = 0; i < kRequests; ++i)
        burst.insert(burst.end(), kGetProtocolVersion.begin(), kGetProtocolVersion.end());
    // Taken before the write, so the measured time covers the whole transfer and can only come out
    // too long.
    const auto t0 = Clock::now();
    line.write(burst);
    size_t received = 0;
    for (int i = 0; i < kRequests; ++i) {
        const auto ack = line.frame(5000);
        ASSERT_TRUE(ack) << i;
        EXPECT_EQ(ack->raw.size(), 7u);
        const auto value = line.frame(5000);
        ASSERT_TRUE(value) << i;
        EXPECT_EQ(value->field, hex("06 00 05 00 01 00 00 00 04")) << i;
        received += ack->raw.size() + value->raw.size();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // A byte takes ten bits on the wire, about 87 microseconds. Forty replies of 7 + 18 bytes are
    // 1000 bytes and need at least 87 ms; the 680 request bytes need 59 ms.
    const double byte_time = 10.0 / 115200;
    // Both directions run at once; each is bounded by its own bytes.
    EXPECT_GE(elapsed, static_cast<double>(received) * byte_time);
    // Only lower bounds are tested, so a slow machine cannot fail the test.
    EXPECT_GE(elapsed, static_cast<double>(burst.size()) * byte_time);

    const std::string after = statsDump(sim, stats, 2);
    // 13 bytes of reset request and 680 of the burst give 693. This test sends no
    // acknowledgements, which would add to the count.
    EXPECT_EQ(statValue(after, "rx_bytes"), kResetRequest.size() + burst.size()) << after;
    EXPECT_EQ(statValue(after, "tx_bytes"), tx0 + received) << after;
    EXPECT_EQ(statValue(after, "rx_frames"), 1u + kRequests) << after;
}

}  // namespace
