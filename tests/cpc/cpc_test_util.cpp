/*
 * Builds and opens CPC frames for the tests and plays the secondary on a pseudo-terminal. The
 * frame builders rely on the codec's header, checksum and nonce functions, and add what belongs to
 * the secondary's side. PtyPeer runs its script on a thread of its own: it collects bytes from the
 * master side, cuts them into frames, and writes a reply when enough frames have arrived. The
 * recorded frames are shared with the test thread under a mutex. The script thread must be joined
 * before the descriptors are closed or a new script is started, which stop() takes care of.
 */
#include "cpc_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "base/crypto.h"
#include "transport/ulx_serialport.h"
#include "cpc/frame.h"

namespace cpctest {

// Throws on malformed text, so a typing error in a test shows up at once and is not sent as wrong
// bytes.
Bytes hex(const std::string& text) {
    auto bytes = ulx::parseHexText(text);
    if (!bytes) throw std::invalid_argument("not hexadecimal bytes: " + text);
    return *bytes;
}

std::string toHex(const Bytes& data) { return ulx::hexString(data, " "); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

namespace {

using namespace ulx::cpc;

// A session record holding only what the nonces of one direction need.
SessionRecord sessionOf(const Bytes& key, const Bytes& primary_id, const Bytes& secondary_id) {
    SessionRecord s;
    s.tmp_session_key = key;
    s.nonce_primary_session_id = primary_id;
    s.nonce_secondary_session_id = secondary_id;
    return s;
}

}  // namespace

Bytes frameOf(uint8_t endpoint, uint8_t control, const Bytes& payload) {
    const bool supervisory =
        (control >> SLI_CPC_HDLC_CONTROL_FRAME_TYPE_SHIFT) == SLI_CPC_HDLC_FRAME_TYPE_SUPERVISORY;
    // The length field counts the FCS but not the header or its checksum. Four payload bytes give
    // a length of 6, while an empty supervisory frame has length 0 and ends after its header
    // checksum.
    const bool fcs = !(supervisory && payload.empty());
    return finishFrame(
        frameHeader(endpoint, payload.size() + (fcs ? SLI_CPC_HDLC_FCS_SIZE : 0), control), payload,
        fcs);
}

Bytes encryptedFrameOf(uint8_t endpoint, uint8_t control, const Bytes& plain, const Bytes& key,
                       const Bytes& secondary_id, uint32_t counter) {
    // The header comes first because it is authenticated together with the payload, so its length
    // must already be final. Two plain bytes with an 8-byte tag and a 2-byte FCS give 12.
    const Bytes head = frameHeader(
        endpoint, plain.size() + SLI_SECURITY_TAG_LENGTH_BYTES + SLI_CPC_HDLC_FCS_SIZE, control);
    // Nonces in this direction use the secondary's session id, so the primary's can stay empty.
    // decryptToolFrame does the reverse.
    const SessionRecord s = sessionOf(key, {}, secondary_id);
    auto sealed =
        ulx::crypto::aes256GcmEncrypt(key, rxNonce(endpoint, s, counter), rxAad(head.data()), plain,
                                      SLI_SECURITY_TAG_LENGTH_BYTES);
    if (!sealed) throw std::runtime_error("encrypt");
    return finishFrame(head, *sealed, true);
}

Bytes decryptToolFrame(const Bytes& frame, const Bytes& key, const Bytes& primary_id,
                       uint32_t counter) {
    // The authenticated part is the header as it was sent, without its checksum. The sealed part
    // lies between that checksum and the FCS, so the frame must be at least as long as these
    // together.
    const Bytes aad(frame.begin(), frame.begin() + SLI_CPC_HDLC_HEADER_SIZE);
    const Bytes sealed(frame.begin() + SLI_CPC_HDLC_HEADER_RAW_SIZE,
                       frame.end() - SLI_CPC_HDLC_FCS_SIZE);
    const SessionRecord s = sessionOf(key, primary_id, {});
    auto plain =
        ulx::crypto::aes256GcmDecrypt(key, txNonce(frame[SLI_CPC_HDLC_ADDRESS_POS], s, counter),
                                      aad, sealed, SLI_SECURITY_TAG_LENGTH_BYTES);
    // Decryption also fails if the session id or counter differs from the one the tool used, so a
    // test that gets past this has checked the nonce too.
    if (!plain) throw std::runtime_error("tool frame does not decrypt");
    return *plain;
}

Bytes sysEnv(uint8_t cmd, uint8_t seq, const Bytes& body) {
    // The body length goes out low byte first: 8 bytes give 08 00.
    Bytes env{cmd, seq, static_cast<uint8_t>(body.size() & 0xFF),
              static_cast<uint8_t>(body.size() >> 8)};
    env.insert(env.end(), body.begin(), body.end());
    return env;
}

Bytes secEnv(uint16_t cmd, uint32_t status, const Bytes& data, bool response_bit) {
    // The length covers the four status bytes and the data, not the length and command fields in
    // front of them.
    const size_t len = 4 + data.size();
    const uint16_t id = static_cast<uint16_t>(cmd | (response_bit ? 0x8000 : 0));
    Bytes env{static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8),
              static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8)};
    for (int i = 0; i < 4; ++i) env.push_back(static_cast<uint8_t>(status >> (8 * i)));
    env.insert(env.end(), data.begin(), data.end());
    return env;
}

PtyPeer::PtyPeer() {
    termios tio{};
    // Raw mode stops the terminal layer from echoing bytes or translating line ends, which would
    // corrupt binary frames.
    cfmakeraw(&tio);
    char name[256] = {0};
    // The slave end is kept open here as well, so the master does not report a hang-up while the
    // tool has not opened the path yet.
    if (openpty(&master_, &slave_, name, &tio, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    path_ = name;
}

PtyPeer::~PtyPeer() {
    // The thread uses master_, so it has to be finished before the descriptors are closed.
    stop();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

void PtyPeer::start(std::vector<Step> steps) {
    // Assigning to a std::thread that is still joinable ends the program, so an earlier script is
    // joined first. The flag is cleared before the new thread can look at it.
    stop();
    stop_ = false;
    thread_ = std::thread([this, s = std::move(steps)]() mutable { loop(std::move(s)); });
}

void PtyPeer::stop() {
    stop_ = true;
    // May be called repeatedly, or without a script. The flag is looked at between reads, so a
    // reply delay in progress is waited out.
    if (thread_.joinable()) thread_.join();
}

void PtyPeer::takeFrames() {
    std::lock_guard<std::mutex> lock(mu_);
    for (;;) {
        while (!buffer_.empty() && buffer_[0] != 0x14) buffer_.erase(buffer_.begin());
        // A frame needs five header bytes and two checksum bytes before its length can be used.
        // The checksum is not verified here. A length field of 10 means 17 bytes in total, and an
        // incomplete frame stays in the buffer for the next read.
        if (buffer_.size() < 7) return;
        const size_t total = static_cast<size_t>(buffer_[2] | (buffer_[3] << 8)) + 7;
        if (buffer_.size() < total) return;
        frames_.emplace_back(buffer_.begin(), buffer_.begin() + total);
        buffer_.erase(buffer_.begin(), buffer_.begin() + total);
    }
}

// Reads until `want` frames have been recorded in total; false when stopped or the line died.
bool PtyPeer::readFrames(size_t want) {
    for (;;) {
        {
            // The lock ends with this block, before the wait and before takeFrames(), which locks
            // the same mutex and would otherwise deadlock.
            std::lock_guard<std::mutex> lock(mu_);
            if (frames_.size() >= want) return true;
        }
        if (stop_ || master_ < 0) return false;
        pollfd pfd{master_, POLLIN, 0};
        // The wait is limited to 20 ms so that a stop request is noticed even on a silent line.
        const int r = ::poll(&pfd, 1, 20);
        if (r <= 0) continue;
        uint8_t buf[512];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        buffer_.insert(buffer_.end(), buf, buf + n);
        takeFrames();
    }
}

void PtyPeer::loop(std::vector<Step> steps) {
    size_t want = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Frames from an earlier script do not count for this one: the target starts at the number
        // already recorded. Steps asking for 1, 2 and 2 frames then wait for totals of 1, 3 and 5
        // beyond it.
        want = frames_.size();
    }
    for (const Step& step : steps) {
        want += static_cast<size_t>(step.frames);
        if (!readFrames(want)) return;
        if (step.delay_s > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(step.delay_s));
        }
        if (step.byte_by_byte) {
            for (uint8_t b : step.reply) {
                if (::write(master_, &b, 1) != 1) return;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        } else if (!step.reply.empty()) {
            if (::write(master_, step.reply.data(), step.reply.size()) !=
                static_cast<ssize_t>(step.reply.size()))
                return;
        }
        if (step.close_after) {
            ::close(master_);
            // Marks the descriptor as closed so that the destructor does not close it a second
            // time.
            master_ = -1;
            return;
        }
    }
    // No count can reach this target, so after its last step the peer keeps recording what the
    // tool sends until it is stopped or the line ends.
    readFrames(static_cast<size_t>(-1));
}

std::vector<Bytes> PtyPeer::frames(size_t n, double timeout) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // On a time-out this returns what has arrived, with no error. Tests use that to show
            // that nothing more was sent, by asking for one frame too many with a short time-out.
            if (frames_.size() >= n || std::chrono::steady_clock::now() > end) return frames_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ScriptedLink::ScriptedLink(double timeout) {
    // A constructor cannot use ASSERT_TRUE, which returns from the function. The peer is declared
    // before the link, so the path exists by now and the peer outlives the link.
    EXPECT_TRUE(cpc.connect(peer.path()));
    cpc.port()->setReadTimeout(0.2);
    cpc.setTimeout(timeout);
}

}  // namespace cpctest
