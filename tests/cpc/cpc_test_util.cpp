#include "cpc_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "common/crc16.h"
#include "common/crypto.h"

namespace cpctest {

Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (!isspace(static_cast<unsigned char>(c))) digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const Bytes& data) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
        out += buf;
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

namespace {

Bytes header(uint8_t endpoint, uint8_t control, size_t length) {
    return {0x14, endpoint, static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8),
            control};
}

void appendCrc(Bytes& out, const Bytes& data) {
    const uint16_t crc = ulx::calcSigmaCRC16(0, data.data(), data.size());
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
    out.push_back(static_cast<uint8_t>(crc >> 8));
}

Bytes finish(Bytes head, const Bytes& payload, bool with_fcs) {
    Bytes frame = head;
    appendCrc(frame, head);
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (with_fcs) appendCrc(frame, payload);
    return frame;
}

Bytes nonce(uint8_t endpoint, const Bytes& id, uint32_t counter) {
    Bytes n{endpoint};
    n.insert(n.end(), id.begin(), id.end());
    for (int i = 0; i < 4; ++i) n.push_back(static_cast<uint8_t>(counter >> (8 * i)));
    return n;
}

}  // namespace

Bytes frameOf(uint8_t endpoint, uint8_t control, const Bytes& payload) {
    const bool supervisory = (control >> 6) == 2;
    const bool fcs = !(supervisory && payload.empty());
    return finish(header(endpoint, control, payload.size() + (fcs ? 2 : 0)), payload, fcs);
}

Bytes encryptedFrameOf(uint8_t endpoint, uint8_t control, const Bytes& plain, const Bytes& key,
                       const Bytes& secondary_id, uint32_t counter) {
    Bytes head = header(endpoint, control, plain.size() + 8 + 2);
    Bytes aad = head;
    aad[4] &= 0xF8;
    auto sealed =
        ulx::crypto::aes256GcmEncrypt(key, nonce(endpoint, secondary_id, counter), aad, plain, 8);
    if (!sealed) throw std::runtime_error("encrypt");
    return finish(head, *sealed, true);
}

Bytes decryptToolFrame(const Bytes& frame, const Bytes& key, const Bytes& primary_id,
                       uint32_t counter) {
    const Bytes aad(frame.begin(), frame.begin() + 5);
    const Bytes sealed(frame.begin() + 7, frame.end() - 2);
    auto plain = ulx::crypto::aes256GcmDecrypt(
        key, nonce(frame[1], primary_id, counter | 0x80000000u), aad, sealed, 8);
    if (!plain) throw std::runtime_error("tool frame does not decrypt");
    return *plain;
}

Bytes sysEnv(uint8_t cmd, uint8_t seq, const Bytes& body) {
    Bytes env{cmd, seq, static_cast<uint8_t>(body.size() & 0xFF),
              static_cast<uint8_t>(body.size() >> 8)};
    env.insert(env.end(), body.begin(), body.end());
    return env;
}

Bytes secEnv(uint16_t cmd, uint32_t status, const Bytes& data, bool response_bit) {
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
    cfmakeraw(&tio);
    char name[256] = {0};
    if (openpty(&master_, &slave_, name, &tio, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    path_ = name;
}

PtyPeer::~PtyPeer() {
    stop();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

void PtyPeer::start(std::vector<Step> steps) {
    stop();
    stop_ = false;
    thread_ = std::thread([this, s = std::move(steps)]() mutable { loop(std::move(s)); });
}

void PtyPeer::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void PtyPeer::takeFrames() {
    std::lock_guard<std::mutex> lock(mu_);
    for (;;) {
        while (!buffer_.empty() && buffer_[0] != 0x14) buffer_.erase(buffer_.begin());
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
            std::lock_guard<std::mutex> lock(mu_);
            if (frames_.size() >= want) return true;
        }
        if (stop_ || master_ < 0) return false;
        pollfd pfd{master_, POLLIN, 0};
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
            master_ = -1;
            return;
        }
    }
    readFrames(static_cast<size_t>(-1));
}

std::vector<Bytes> PtyPeer::frames(size_t n, double timeout) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (frames_.size() >= n || std::chrono::steady_clock::now() > end) return frames_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace cpctest
