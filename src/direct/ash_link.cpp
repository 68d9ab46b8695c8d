/*
 * Carries EZSP frames over a serial port: reset brings the frame numbers back to 0, send writes a
 * numbered DATA frame, and receive drives its acknowledgement, its repeats and the wait for the
 * answer. Bytes pass from readUntil through reader_ to onFrame, which records the result in
 * members and writes ACKs; pump repeats this until a predicate on those members holds, an RSTACK
 * or ERROR turns up, or the deadline passes. Nothing is read in the background, so the link
 * advances only inside reset, awaitRstAck and receive. A connect and then a successful reset or
 * awaitRstAck must come before send.
 */
#include "direct/ash_link.h"

#include <fmt/format.h>

#include <algorithm>

#include "console/logging.h"
#include "direct/line_io.h"
#include "transport/ulx_serialport.h"

namespace ulx::direct {
namespace {

// How long a reset listens on after its RSTACK.
constexpr double kSettleTime = 0.05;

// A code that resetCodeName does not know gives null and is shown as bare hex, so 11 without a
// name reads "0x0B". ERROR codes go through the same table.
std::string codeText(uint8_t code) {
    const char* name = ash::resetCodeName(code);
    return name ? fmt::format("0x{:02X} ({})", code, name) : fmt::format("0x{:02X}", code);
}

}  // namespace

const char* ashStateName(AshState state) {
    switch (state) {
        case AshState::Closed:
            return "CLOSED";
        case AshState::Unsynced:
            return "UNSYNCED";
        case AshState::Connected:
            return "CONNECTED";
        case AshState::Failed:
            return "FAILED";
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler can warn
    // when a new state is left out of the switch.
    return "?";
}

const char* ashReasonName(AshReason reason) {
    switch (reason) {
        case AshReason::None:
            return "none";
        case AshReason::NotConnected:
            return "not connected";
        case AshReason::ResetTimeout:
            return "no RSTACK";
        case AshReason::WrongVersion:
            return "RSTACK of another ASH version";
        case AshReason::NcpError:
            return "ERROR frame";
        case AshReason::UnexpectedRstAck:
            return "unexpected RSTACK";
        case AshReason::AckTimeout:
            return "DATA frame not acknowledged";
        case AshReason::ResponseTimeout:
            return "no response";
    }
    return "?";
}

// Constructor and destructor are defined here because the header only forward-declares Port, and
// unique_ptr needs the complete type to delete it.
AshLink::AshLink() = default;

AshLink::~AshLink() = default;

// With a port already held this returns true without looking at the name or baud rate.
bool AshLink::connect(const std::string& portname, uint32_t baudrate) {
    if (port_) return true;
    auto port = openPort(portname, baudrate);
    return port && connect(std::move(port));
}

// The port comes by value, so a refused one is destroyed rather than handed back. Success leaves
// the link Unsynced: send refuses until an RSTACK has been accepted.
bool AshLink::connect(std::unique_ptr<Port> port) {
    if (port_ || !port || !port->isOpened()) return false;
    port->setRaiseErrors(true);
    port_ = std::move(port);
    state_ = AshState::Unsynced;
    reason_ = AshReason::None;
    return true;
}

bool AshLink::disconnect(double pause_s) {
    if (!port_) return false;
    reader_.clear();
    state_ = AshState::Closed;
    return closePort(*port_, pause_s);
}

// The state always comes first, then the reason if there is one, as in "ASH link UNSYNCED: no
// RSTACK". Reasons with a code or version of their own get a case; the others fall back to
// ashReasonName.
std::string AshLink::describe() const {
    std::string text = fmt::format("ASH link {}", ashStateName(state_));
    switch (reason_) {
        case AshReason::None:
            return text;
        case AshReason::NcpError:
            return fmt::format("{}: ERROR frame from the NCP, code {}", text, codeText(error_code_));
        case AshReason::UnexpectedRstAck:
            return fmt::format("{}: unexpected RSTACK, the NCP restarted (reset code {})", text,
                               codeText(reset_code_));
        case AshReason::WrongVersion:
            return fmt::format("{}: RSTACK of ASH version {} (version {} needed)", text,
                               rstack_version_, ash::ASH_VERSION);
        case AshReason::AckTimeout:
            return fmt::format("{}: DATA frame not acknowledged after {} tries", text, MAX_TRIES);
        default:
            return fmt::format("{}: {}", text, ashReasonName(reason_));
    }
}

void AshLink::write(const Bytes& bytes) {
    if (port_) port_->Write(bytes);
}

// After ResponseTimeout the state stays Connected and the frame numbers remain in step, so the
// next send needs no reset.
void AshLink::fail(AshReason reason) {
    reason_ = reason;
    // A missing response leaves the link as it is; everything else ends it until a reset.
    if (reason != AshReason::ResponseTimeout) state_ = AshState::Failed;
    awaiting_ack_ = false;
}

// Common end of reset and awaitRstAck. Whether an RSTACK was seen is tested first, because
// rstack_version_ may still hold the value of an earlier one.
bool AshLink::takeRstAck() {
    if (!rstack_seen_) {
        state_ = AshState::Unsynced;
        reason_ = AshReason::ResetTimeout;
        return false;
    }
    if (rstack_version_ != ash::ASH_VERSION) {
        log::error("%s", fmt::format("ASH: RSTACK of version {} (version {} needed)",
                                     rstack_version_, ash::ASH_VERSION));
        state_ = AshState::Failed;
        reason_ = AshReason::WrongVersion;
        return false;
    }
    log::info("%s", "ASH: RSTACK, reset code " + codeText(reset_code_));
    state_ = AshState::Connected;
    reason_ = AshReason::None;
    // The NCP counts from 0 after its restart. Keeping an old number, say 5, would make the next
    // DATA frame one it does not expect.
    tx_num_ = 0;
    ack_num_ = 0;
    return true;
}

// An RSTACK already waiting (sent by an NCP that restarted on its own) is no answer to the RST
// about to go out: it is read first, and the RST's own RSTACK is waited for. A short quiet time
// after the answer takes in one that crossed the RST on the line, so that neither is taken for
// a restart in the middle of the next exchange.
bool AshLink::reset(double timeout_s) {
    if (!port_) return false;
    received_.clear();
    awaiting_ack_ = false;
    // Must precede the first settle: outside Connected, onFrame ignores DATA, ACK and NAK, so
    // leftovers of the old session are neither queued nor acknowledged.
    state_ = AshState::Unsynced;
    rstack_seen_ = false;
    settle(Clock::now());
    const bool unasked = rstack_seen_;
    const uint8_t unasked_version = rstack_version_;
    // Drops a half-read frame, which would otherwise swallow the first bytes of the answer.
    reader_.clear();
    rstack_seen_ = false;
    write(ash::encodeRst());
    pump(deadlineIn(timeout_s), &AshLink::rstackSeen);
    if (rstack_seen_) {
        settle(deadlineIn(kSettleTime));
    } else if (unasked) {
        // No answer, but the NCP announced its restart by itself: it is back.
        rstack_seen_ = true;
        rstack_version_ = unasked_version;
    }
    return takeRstAck();
}

// Each read gets at least 1 ms, so even a time already past takes in what is waiting. It ends only
// on an empty read, so bytes that keep arriving extend it beyond the given time.
void AshLink::settle(Clock::time_point until) {
    for (;;) {
        const Bytes got = readUntil(*port_, std::max(until, Clock::now() + duration(0.001)));
        for (uint8_t b : got) {
            if (reader_.feed(b) == ash::Reader::Event::Frame) onFrame(reader_.frame());
        }
        if (got.empty() && Clock::now() >= until) return;
    }
}

bool AshLink::awaitRstAck(double timeout_s) {
    if (!port_) return false;
    rstack_seen_ = false;
    state_ = AshState::Unsynced;
    pump(deadlineIn(timeout_s), &AshLink::rstackSeen);
    return takeRstAck();
}

// A repeat keeps tx_num_ but carries the current ack_num_, so it also acknowledges whatever
// arrived since the first try. sent_at_ restarts each time and serves both the deadline and the
// measured delay.
void AshLink::transmit(bool re_tx) {
    write(ash::encodeData(tx_num_, ack_num_, re_tx, {outstanding_.data(), outstanding_.size()}));
    sent_at_ = Clock::now();
    if (re_tx) ++retransmissions_;
}

// The previous exchange should be finished first, since outstanding_ holds a single frame and is
// overwritten. An empty or oversized frame returns false with reason_ unchanged; only a link that
// is not up sets NotConnected.
bool AshLink::send(const Bytes& ezsp) {
    if (state_ != AshState::Connected || ezsp.empty() || ezsp.size() > ash::MAX_DATA) {
        if (state_ != AshState::Connected) reason_ = AshReason::NotConnected;
        return false;
    }
    outstanding_ = ezsp;
    awaiting_ack_ = true;
    nak_pending_ = false;
    damaged_ = 0;
    reason_ = AshReason::None;
    transmit(false);
    return true;
}

// An acknowledgement names the next frame expected, modulo 8: with frame 7 outstanding only 0
// counts. Any other number is stale and changes nothing.
void AshLink::onAckNumber(uint8_t ack_num) {
    if (!awaiting_ack_ || ack_num != ((tx_num_ + 1) & 7)) return;
    awaiting_ack_ = false;
    tx_num_ = ack_num;
    // The time-out follows the time acknowledgements take, within its bounds.
    const double measured = std::chrono::duration<double>(Clock::now() - sent_at_).count();
    // A steady delay m pulls the time-out towards 4m. From 1.6 s, an acknowledgement after 0.1 s
    // gives 1.4 + 0.05 = 1.45 s.
    ack_timeout_ = std::clamp(ack_timeout_ * 7 / 8 + measured / 2, ACK_TIMEOUT_MIN, ACK_TIMEOUT_MAX);
}

AshLink::Got AshLink::onFrame(const ash::Frame& f) {
    switch (f.kind) {
        case ash::FrameKind::Data:
            if (state_ != AshState::Connected) return Got::Nothing;
            // DATA carries an acknowledgement too, so an answer can complete the exchange even if
            // the separate ACK was lost.
            onAckNumber(f.ack_num);
            // Only the expected number is queued; a repeat would otherwise reach the caller twice.
            // ack_num_ moves on before the ACK is written, so the ACK names the next frame wanted.
            if (f.frm_num == ack_num_) {
                received_.push_back(f.data);
                ack_num_ = static_cast<uint8_t>((ack_num_ + 1) & 7);
            }
            // A frame seen before (its acknowledgement was lost) is acknowledged again.
            write(ash::encodeAck(ack_num_));
            return Got::Nothing;
        case ash::FrameKind::Ack:
            if (state_ == AshState::Connected) onAckNumber(f.ack_num);
            return Got::Nothing;
        case ash::FrameKind::Nak:
            // A NAK counts only if it names the outstanding frame. It just sets a flag; receive
            // does the resending, so the limit on tries covers NAKs as well.
            if (state_ == AshState::Connected && awaiting_ack_ && f.ack_num == tx_num_)
                nak_pending_ = true;
            return Got::Nothing;
        case ash::FrameKind::RstAck:
            rstack_seen_ = true;
            // A missing version byte reads as 0, which takeRstAck then rejects as a wrong version.
            rstack_version_ = f.data.size() > 0 ? f.data[0] : 0;
            reset_code_ = f.data.size() > 1 ? f.data[1] : 0;
            return Got::RstAck;
        case ash::FrameKind::Error:
            error_code_ = f.data.size() > 1 ? f.data[1] : 0;
            return Got::Error;
        case ash::FrameKind::Rst:
        case ash::FrameKind::Unknown:
            break;
    }
    return Got::Nothing;
}

AshLink::Got AshLink::pump(Clock::time_point deadline, bool (AshLink::*stop)() const) {
    Got got = Got::Nothing;
    for (;;) {
        // Conditions are tested between reads, so a whole chunk is processed even when its first
        // frame already satisfies stop().
        if ((this->*stop)() || got != Got::Nothing || Clock::now() >= deadline) return got;
        for (uint8_t b : readUntil(*port_, deadline)) {
            switch (reader_.feed(b)) {
                case ash::Reader::Event::None:
                    break;
                case ash::Reader::Event::Frame: {
                    const Got g = onFrame(reader_.frame());
                    // The first RSTACK or ERROR of a chunk is kept; later frames still update the
                    // members but cannot replace it.
                    if (got == Got::Nothing) got = g;
                    break;
                }
                case ash::Reader::Event::BadCrc:
                case ash::Reader::Event::Spoiled:
                case ash::Reader::Event::Malformed:
                    ++damaged_;
                    log::debug("%s", "ASH: damaged frame dropped");
                    // A damaged frame may have been DATA: ask for it again.
                    if (state_ == AshState::Connected) write(ash::encodeNak(ack_num_));
                    break;
            }
        }
    }
}

std::optional<Bytes> AshLink::receive() {
    if (state_ != AshState::Connected) {
        if (reason_ == AshReason::None) reason_ = AshReason::NotConnected;
        return std::nullopt;
    }
    // The transmission made by send counts as the first try, and its deadline runs from sent_at_,
    // so time spent before calling receive is included.
    int tries = 1;
    auto ack_deadline = sent_at_ + duration(ack_timeout_);
    std::optional<Clock::time_point> response_deadline;
    for (;;) {
        // An answer that overtakes its acknowledgement stays queued until the acknowledgement
        // arrives.
        if (!awaiting_ack_ && !received_.empty()) {
            Bytes frame = std::move(received_.front());
            received_.pop_front();
            return frame;
        }
        const auto now = Clock::now();
        if (awaiting_ack_) {
            if (nak_pending_ || now >= ack_deadline) {
                // Only silence doubles the time-out; a NAK shows that the line works. Starting at
                // 1.6 s, five unanswered tries wait 1.6 + 4 * 3.2 = 14.4 s before AckTimeout.
                if (!nak_pending_) ack_timeout_ = std::min(ack_timeout_ * 2, ACK_TIMEOUT_MAX);
                nak_pending_ = false;
                if (tries >= MAX_TRIES) {
                    fail(AshReason::AckTimeout);
                    return std::nullopt;
                }
                log::debug("%s", fmt::format("ASH: DATA frame {} sent again (try {})", tx_num_,
                                             tries + 1));
                transmit(true);
                ++tries;
                ack_deadline = sent_at_ + duration(ack_timeout_);
            }
        } else {
            // Set once, when the acknowledgement is first noticed, so later passes of the loop
            // cannot extend the wait.
            if (!response_deadline) response_deadline = deadlineIn(response_timeout_);
            if (now >= *response_deadline) {
                fail(AshReason::ResponseTimeout);
                return std::nullopt;
            }
        }
        const Got got = awaiting_ack_ ? pump(ack_deadline, &AshLink::ackedOrNaked)
                                      : pump(*response_deadline, &AshLink::ackedAndReceived);
        if (got == Got::RstAck) {
            fail(AshReason::UnexpectedRstAck);
            return std::nullopt;
        }
        if (got == Got::Error) {
            fail(AshReason::NcpError);
            return std::nullopt;
        }
    }
}

}  // namespace ulx::direct
