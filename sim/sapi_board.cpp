/*
 * Plays the device end of a Z-Wave Serial API line: host bytes are gathered into frames, each
 * whole frame is answered at once, and timed reports follow once a radio send has been taken.
 * onBytes and onTimer share pending_, the frame under way, and hand back the bytes to transmit
 * instead of writing them. Time comes from the caller, who has to call onTimer when nextDeadline
 * falls due, or torn frames and reports are left waiting.
 */
#include "sapi_board.h"

#include <string>

#include "base/bytes.h"
#include "base/crc16.h"

namespace sim {

namespace {

constexpr uint8_t kSof = 0x01;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kJunk = 0x55;
constexpr uint8_t kTypeRequest = 0x00;
constexpr uint8_t kTypeResponse = 0x01;

constexpr uint8_t kFuncReset = 0x08;
constexpr uint8_t kFuncRadioSend = 0x2B;  // the NVM long-buffer write carries the radio send
constexpr uint8_t kFuncRadioReport = 0x2A;
constexpr uint8_t kFuncOtherReport = 0x49;  // an application update report

// A frame start whose remaining bytes do not follow within this gap is answered with NAK.
constexpr auto kFrameByteGap = std::chrono::milliseconds(250);

// " XX" per byte.
std::string spacedHex(const Bytes& b) { return b.empty() ? "" : " " + ulx::hexString(b, " "); }

uint8_t checksum(const uint8_t* data, size_t size) { return ulx::xorChecksum(data, size); }

}  // namespace

SapiBoard::SapiBoard(const SapiConfig& config, Trace& trace, uint8_t channel)
    : config_(config), trace_(trace), channel_(channel) {
    trace_.line("-- Serial API: board running the modem test on channel " +
                std::to_string(channel_));
}

// The length byte counts itself, type, function and payload, which equals the number of bytes
// after it including the checksum. A one-byte payload gives length 4 and six bytes in all.
// Payloads must stay within 252 bytes or the length wraps.
Bytes SapiBoard::frame(uint8_t type, uint8_t func, const Bytes& payload) const {
    Bytes f{kSof, static_cast<uint8_t>(payload.size() + 3), type, func};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(checksum(f.data() + 1, f.size() - 1));
    return f;
}

void SapiBoard::send(Output& out, const Bytes& bytes, const std::string& what) {
    out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
    trace_.line("SAPI TX" + spacedHex(bytes) + (what.empty() ? "" : " | " + what));
}

SapiBoard::Output SapiBoard::onBytes(const uint8_t* data, size_t size, Clock::time_point now) {
    Output out;
    last_rx_ = now;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (pending_.empty()) {
            if (b == kSof) {
                // Stray bytes are traced as one total, when the next frame start arrives.
                if (skipped_) trace_.line("SAPI -- skipped " + std::to_string(skipped_) + " bytes");
                skipped_ = 0;
                pending_.push_back(b);
            } else if (b == kAck || b == kNak || b == kCan) {
                trace_.line(std::string("SAPI RX ") + (b == kAck   ? "ACK"
                                                       : b == kNak ? "NAK"
                                                                   : "CAN"));
            } else {
                ++skipped_;
            }
            continue;
        }
        pending_.push_back(b);
        const size_t len = pending_[1];
        // pending_ holds at least start and length here, so index 1 is valid. With length 3 the
        // frame is complete at five bytes.
        if (pending_.size() < 2 + len) continue;
        Bytes f;
        // Emptied before any verdict, so the next byte starts afresh even after a rejected frame.
        f.swap(pending_);
        // The length test comes first because handleFrame reads f[3] and takes the last byte for
        // the checksum, which needs a length of 3 or more.
        if (len < 3 || checksum(f.data() + 1, len) != f.back()) {
            trace_.line("SAPI RX" + spacedHex(f) + " | bad " + (len < 3 ? "length" : "checksum"));
            send(out, {kNak}, "NAK");
            continue;
        }
        handleFrame(f, out, now);
        if (out.reset) break;  // what follows belongs to the board that restarts
    }
    return out;
}

void SapiBoard::handleFrame(const Bytes& f, Output& out, Clock::time_point now) {
    const uint8_t func = f[3];
    const Bytes params(f.begin() + 4, f.end() - 1);
    trace_.line("SAPI RX" + spacedHex(f));
    if (func == kFuncRadioSend) {
        if (config_.refuse_string) {
            send(out, {kNak}, "NAK: test string refused");
            return;
        }
        // Each request uses up one entry: with {Nak, Can} the first gets NAK, the second CAN and
        // the third the normal ACK. The spoiled answers return early, so they neither store the
        // packet nor start the reports.
        if (pre_ack_used_ < config_.pre_ack.size()) {
            switch (config_.pre_ack[pre_ack_used_++]) {
                case PreAck::Nak:
                    send(out, {kNak}, "NAK (injected)");
                    return;
                case PreAck::Can:
                    send(out, {kCan}, "CAN (injected)");
                    send(out, frame(kTypeRequest, kFuncOtherReport, {0x84, 0x00}), "pending frame");
                    return;
                case PreAck::Junk:
                    send(out, {kJunk}, "junk (injected)");
                    return;
            }
        }
        send(out, {kAck}, "ACK");
        // address (3), length (2), the bytes
        if (params.size() >= 5) packet_.assign(params.begin() + 5, params.end());
        send(out, frame(kTypeResponse, func, {0x01}), "radio send taken");
        // A repeated request replaces the packet but leaves the running report schedule alone.
        if (!streaming_) {
            streaming_ = true;
            next_report_ = now + std::chrono::milliseconds(config_.rate_ms);
        }
        return;
    }
    send(out, {kAck}, "ACK");
    if (func == kFuncReset && params.empty()) {
        send(out, frame(kTypeResponse, func, {0x00}), "soft reset: back to CPC");
        out.reset = true;
        return;
    }
    send(out, frame(kTypeResponse, func, {0x00}), "");
}

Bytes SapiBoard::report() {
    ++reports_;
    // reports_ is already counted up, so it starts at 1 and a short_at of 0 never matches. This
    // test wins when both settings pick the same report.
    if (reports_ == config_.short_at) return frame(kTypeRequest, kFuncRadioReport, {0x00});
    if (config_.other_every != 0 && reports_ % config_.other_every == 0) {
        return frame(kTypeRequest, kFuncOtherReport, {0x84, 0x00});
    }
    // status, channel hopping index, rssi, the packet
    Bytes payload{0x00, static_cast<uint8_t>(radio_reports_ % 3), config_.rssi};
    // Counts full radio reports only, so the hopping index runs 0, 1, 2, 0 without gaps when
    // another command takes a turn.
    ++radio_reports_;
    payload.insert(payload.end(), packet_.begin(), packet_.end());
    return frame(kTypeRequest, kFuncRadioReport, payload);
}

SapiBoard::Output SapiBoard::onTimer(Clock::time_point now, bool host_listening) {
    Output out;
    if (!pending_.empty() && now - last_rx_ >= kFrameByteGap) {
        trace_.line("SAPI RX" + spacedHex(pending_) + " | torn frame");
        pending_.clear();
        send(out, {kNak}, "NAK");
    }
    // A report never cuts into a frame the host is sending.
    if (streaming_ && pending_.empty() && now >= next_report_) {
        // Without a listening host no report is built and no counter moves, yet the deadline
        // advances, so no backlog bursts out later.
        if (host_listening) send(out, report(), "");
        next_report_ = now + std::chrono::milliseconds(config_.rate_ms);
    }
    return out;
}

std::optional<SapiBoard::Clock::time_point> SapiBoard::nextDeadline() const {
    // Reports are held back while a frame is under way, so only the gap timeout matters then.
    if (!pending_.empty()) return last_rx_ + kFrameByteGap;
    if (streaming_) return next_report_;
    return std::nullopt;
}

}  // namespace sim
