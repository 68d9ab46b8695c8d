/*
 * Plays a board whose host talks to a co-processor directly, over ASH or Spinel, from a single
 * loop in run(). Host bytes pass the deaf and baud checks, become frames in a Reader and go to the
 * co-processors; replies enter one time-ordered queue that sendDue() writes out. A board action
 * such as a reboot travels with a queued frame and happens once that frame is written. Restarts
 * make the board deaf until a set time, after which comeBack() announces it. Link faults are
 * chosen by the running number of the host's frame.
 */
#include "direct_server.h"

#include "cpc_frame.h"
#include "line_wait.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

constexpr uint8_t kAshVersion = 2;
constexpr uint8_t kResetSoftware = 0x0B;
constexpr uint8_t kErrorAckTimeouts = 0x51;
// The NCP's own acknowledgement time-out for its DATA frames, and how often it tries.
constexpr auto kNcpAckTimeout = std::chrono::milliseconds(800);
// The first transmission counts as one. Without any answer a frame goes out at 0, 800, 1600, 2400
// and 3200 ms and is given up at 4000 ms.
constexpr int kNcpTries = 5;
// A Spinel co-processor announces every start with LAST_STATUS RESET_SOFTWARE.
const Bytes kSpinelResetAnnouncement{0x80, 0x06, 0x00, 0x72};

}  // namespace

// Reads "kind:n" or "kind:n:ms"; "late-ack:3:900" delays the answer to the host's third frame by
// 900 ms. An unknown kind or a malformed number gives nullopt.
std::optional<LinkFault> parseLinkFault(const std::string& text) {
    static const std::pair<const char*, LinkFault::Kind> kinds[] = {
        {"drop", LinkFault::Kind::Drop},       {"corrupt", LinkFault::Kind::Corrupt},
        {"nak", LinkFault::Kind::Nak},         {"error", LinkFault::Kind::Error},
        {"late-ack", LinkFault::Kind::LateAck}, {"substitute", LinkFault::Kind::Substitute}};
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    LinkFault f;
    bool known = false;
    for (const auto& [name, kind] : kinds) {
        if (text.compare(0, colon, name) == 0 && std::strlen(name) == colon) {
            f.kind = kind;
            known = true;
        }
    }
    if (!known) return std::nullopt;
    const std::string rest = text.substr(colon + 1);
    const size_t second = rest.find(':');
    try {
        size_t used = 0;
        const std::string n = rest.substr(0, second);
        f.n = std::stoull(n, &used);
        // Comparing used with the length refuses trailing text such as "3x". stoull would wrap a
        // negative number round to a huge one, so a leading minus is refused here, and frames are
        // counted from 1, so 0 could never match.
        if (used != n.size() || f.n == 0 || n[0] == '-') return std::nullopt;
        if (second != std::string::npos) {
            const std::string ms = rest.substr(second + 1);
            f.ms = std::stoi(ms, &used);
            if (used != ms.size() || f.ms < 0 || f.ms > 3600000) return std::nullopt;
        }
    } catch (...) {
        // stoull and stoi throw when there are no digits or the value does not fit.
        return std::nullopt;
    }
    return f;
}

DirectServer::DirectServer(const Profile& profile, const Faults& faults, const DirectOptions& options,
                           Pty& pty, Coprocessors& coprocessors, Trace& trace)
    : profile_(profile),
      faults_(faults),
      options_(options),
      pty_(pty),
      coprocessors_(coprocessors),
      trace_(trace),
      board_baud_(profile.baud) {
    // A silent board is dead from the start, and nothing in this class ever clears dead_.
    if (faults_.silent) {
        dead_ = true;
        trace_.line("-- board is silent");
    }
}

// The first matching entry wins. The pointer leads into options_, so it stays usable while the
// fault list is unchanged.
const LinkFault* DirectServer::fault(LinkFault::Kind kind, uint64_t n) const {
    for (const LinkFault& f : options_.faults)
        if (f.kind == kind && f.n == n) return &f;
    return nullptr;
}

bool DirectServer::deaf(Clock::time_point now) const { return dead_ || now < deaf_until_; }

DirectServer::Clock::duration DirectServer::byteTime() const {
    uint32_t baud = pty_.hostBaud();
    if (baud == 0) baud = board_baud_ ? board_baud_ : 115200;
    // Ten bits per byte, start and stop bit included: 115200 baud gives 86805 ns.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL) / baud);
}

void DirectServer::emit(Bytes bytes, Clock::time_point earliest, std::string text, BoardNext next) {
    Clock::time_point due = earliest;
    // A frame is never due before the one queued ahead of it, so the queue stays sorted and a
    // delayed frame also holds back those behind it.
    if (!queue_.empty()) due = std::max(due, queue_.back().due);
    if (profile_.paced) {
        // On a paced line a frame is due when its last byte would have left the UART, counted from
        // when the line is free: ten bytes at 115200 baud take about 0.87 ms.
        due = std::max(due, tx_free_) + byteTime() * static_cast<long>(bytes.size());
        tx_free_ = due;
    }
    ++tx_frames_;
    queue_.push_back({std::move(bytes), due, next, std::move(text)});
}

void DirectServer::sendDue(Clock::time_point now) {
    while (!queue_.empty() && queue_.front().due <= now) {
        Out o = std::move(queue_.front());
        queue_.pop_front();
        tx_bytes_ += pty_.write(o.bytes);
        trace_.line(o.text);
        // The action follows the write, so the reply to a speed change or reboot command leaves
        // while the board is still in its old state. A fresh time is passed so that any silence
        // starts from the actual write.
        perform(o.next, Clock::now());
    }
}

void DirectServer::restartBoard(Clock::time_point now, Clock::duration deaf_for) {
    // Drops half-read input, bytes still on their way and unacknowledged data, then goes deaf.
    // frames_in_ keeps its value, so fault numbers run on across restarts. Announcing the return
    // is left to the caller through announce_.
    ++restarts_;
    coprocessors_.onReboot();
    ash_reader_.clear();
    hdlc_reader_.clear();
    arriving_.clear();
    pending_.clear();
    outstanding_.reset();
    connected_ = false;
    in_error_ = false;
    deaf_until_ = now + deaf_for;
}

// The board is up again: an NCP sends an RSTACK by itself, an RCP its reset announcement.
void DirectServer::comeBack(Clock::time_point now) {
    // Cleared first, so that run() announces each restart once.
    announce_ = false;
    if (options_.protocol == LinkProtocol::Ash) {
        // The RSTACK opens a new session: both directions count from frame 0 again, and DATA from
        // the host is accepted from here on.
        connected_ = true;
        expected_ = 0;
        tx_frm_ = 0;
        emit(ashwire::rstack(options_.rstack_version, kResetSoftware), now,
             "TX RSTACK (the board is back)");
    } else {
        emit(hdlcwire::frame(kSpinelResetAnnouncement), now, "TX 80060072 (the board is back)");
    }
}

void DirectServer::perform(const BoardNext& next, Clock::time_point now) {
    switch (next.action) {
        case BoardAction::None:
            return;
        case BoardAction::SetBaud:
            trace_.line("-- board UART now at " + std::to_string(next.baud) + " baud");
            board_baud_ = next.baud;
            return;
        case BoardAction::Vanish:
            restartBoard(now, {});
            // Set after the restart has cleared the state; dead_ overrides deaf_until_, so the
            // board stays deaf for good.
            dead_ = true;
            trace_.line("-- board restarted and never comes back");
            return;
        case BoardAction::Reboot:
            restartBoard(now, std::chrono::milliseconds(faults_.reboot_silence_ms));
            if (faults_.never_return) {
                dead_ = true;
                trace_.line("-- board rebooting and never comes back");
                return;
            }
            // run() calls comeBack() once deaf_until_ has passed.
            announce_ = true;
            trace_.line("-- board rebooting, silent for " + std::to_string(faults_.reboot_silence_ms) + " ms");
            return;
        case BoardAction::RailTest: {
            const auto boot = std::chrono::milliseconds(coprocessors_.railConfig().boot_ms);
            if (next.rail.mode == kRailModeModem) {
                restartBoard(now, boot);
                // Created straight away but reached only after the boot time, since both onBytes()
                // and the timer in run() check deaf() first. No announcement is due, as the board
                // speaks another protocol now.
                sapi_ = std::make_unique<SapiBoard>(coprocessors_.sapiConfig(), trace_, next.rail.channel);
                trace_.line("-- board restarting into the RAIL modem test");
            } else {
                // The board stays deaf through its boot and the whole test, then announces itself
                // as after a reboot.
                restartBoard(now, boot + std::chrono::milliseconds(next.rail.duration_ms));
                announce_ = true;
                trace_.line("-- board restarting into a RAIL test; busy until it ends");
            }
            return;
        }
    }
}

void DirectServer::receive(const uint8_t* data, size_t size, Clock::time_point now) {
    rx_bytes_ += size;
    if (!profile_.paced) {
        onBytes(Bytes(data, data + size), now);
        return;
    }
    // A chunk is delivered when its last byte would have arrived, counted from the end of the
    // chunk before: 64 bytes at 115200 baud take about 5.6 ms on an idle line.
    rx_last_ = std::max(rx_last_, now) + byteTime() * static_cast<long>(size);
    arriving_.emplace_back(rx_last_, Bytes(data, data + size));
}

void DirectServer::onBytes(const Bytes& bytes, Clock::time_point now) {
    if (deaf(now)) {
        if (!dead_) trace_.line("-- ignored " + std::to_string(bytes.size()) + " bytes (board restarting)");
        return;
    }
    if (!profile_.ignore_baud) {
        const uint32_t host = pty_.hostBaud();
        // A host speed of 0 is not compared, so such bytes pass as if the speeds matched.
        if (host != 0 && host != board_baud_) {
            trace_.line("-- garbled " + std::to_string(bytes.size()) + " bytes: line at " +
                        std::to_string(host) + " baud, board at " + std::to_string(board_baud_));
            // The half-read frame goes too, otherwise later good bytes would be joined to its
            // beginning.
            ash_reader_.clear();
            hdlc_reader_.clear();
            return;
        }
    }
    if (sapi_) {
        const SapiBoard::Output out = sapi_->onBytes(bytes.data(), bytes.size(), now);
        // The modem test writes directly, past the queue and its pacing.
        if (!out.bytes.empty()) tx_bytes_ += pty_.write(out.bytes);
        if (out.reset) {
            // The output was taken by value, so the modem test can be destroyed before the
            // restart. From then on bytes go to the ASH or Spinel reader again.
            sapi_.reset();
            restartBoard(now, std::chrono::milliseconds(coprocessors_.railConfig().boot_ms));
            announce_ = true;
            trace_.line("-- board restarting after the modem test");
        }
        return;
    }
    for (uint8_t b : bytes) {
        // A frame in this chunk can restart the board, as an RST does; the bytes after it are then
        // lost like others sent during the silence.
        if (deaf(now)) break;
        if (options_.protocol == LinkProtocol::Ash) {
            switch (ash_reader_.put(b)) {
                case ashwire::Reader::Result::Frame:
                    ++rx_frames_;
                    // The handler gets a reference into the reader. It survives a restart during
                    // the call because clear() leaves the finished frame alone.
                    onAshFrame(ash_reader_.frame(), now);
                    break;
                case ashwire::Reader::Result::Damaged:
                    trace_.line("RX damaged frame");
                    // Outside a session there is no frame number to ask for, so the damage is only
                    // traced.
                    if (connected_ && !in_error_) emit(ashwire::nak(expected_), now, "TX NAK");
                    break;
                case ashwire::Reader::Result::Nothing:
                    break;
            }
        } else {
            switch (hdlc_reader_.put(b)) {
                case hdlcwire::Reader::Result::Frame:
                    ++rx_frames_;
                    onSpinelFrame(hdlc_reader_.frame(), now);
                    break;
                case hdlcwire::Reader::Result::Damaged:
                    trace_.line("RX damaged frame dropped");
                    break;
                case hdlcwire::Reader::Result::Nothing:
                    break;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// ASH

void DirectServer::sendOutstanding(Clock::time_point now, bool re_tx, const Pending& p) {
    // Encoded anew for each transmission, so a resent frame keeps its number but carries the
    // current acknowledgement.
    Bytes wire = ashwire::data(tx_frm_, expected_, re_tx, p.ezsp);
    std::string notes;
    // The faults spoil the first transmission only: the retransmission is how they heal.
    if (!re_tx && p.corrupt) {
        // The last byte before the closing flag belongs to the CRC, so the host finds a mismatch.
        // If the flip makes a reserved value, a second one moves it away: 0x10 becomes 0x11, then
        // 0x51.
        uint8_t& b = wire[wire.size() - 2];
        b ^= 0x01;
        // Still a byte that frames nothing.
        if (b == 0x7E || b == 0x7D || b == 0x11 || b == 0x13 || b == 0x18 || b == 0x1A) b ^= 0x40;
        notes += " [corrupt]";
    }
    if (!re_tx && p.substitute) {
        wire.insert(wire.begin() + 1, 0x18);
        notes += " [substitute byte]";
    }
    Clock::time_point at = now;
    if (!re_tx && p.delay_ms) {
        at += std::chrono::milliseconds(p.delay_ms);
        notes += " [late " + std::to_string(p.delay_ms) + " ms]";
    }
    // The time-out runs from the delayed start. Counted from now, a frame held back by more than
    // 800 ms would be repeated too early.
    outstanding_sent_ = at;
    emit(std::move(wire), at,
         "TX DATA frm=" + std::to_string(tx_frm_) + " ack=" + std::to_string(expected_) +
             (re_tx ? " reTx" : "") + " | " + hex(p.ezsp) + notes,
         p.next);
}

void DirectServer::sendNextData(Clock::time_point now) {
    // One frame at a time is unacknowledged; the others wait in pending_ until onAshAck() or a
    // time-out makes room.
    if (outstanding_ || pending_.empty()) return;
    outstanding_ = std::move(pending_.front());
    pending_.pop_front();
    outstanding_tries_ = 1;
    sendOutstanding(now, false, *outstanding_);
}

void DirectServer::onAshAck(uint8_t ack_num, Clock::time_point now) {
    // An acknowledgement names the next frame the host expects, modulo 8: with frame 7 outstanding
    // only 0 confirms it. Other values are ignored.
    if (!outstanding_ || ack_num != ((tx_frm_ + 1) & 7)) return;
    outstanding_.reset();
    tx_frm_ = ack_num;
    sendNextData(now);
}

void DirectServer::onAshFrame(const ashwire::Frame& f, Clock::time_point now) {
    // Taken before the session check, since an RST is what starts a session or ends the error
    // state. The RSTACK is sent later by comeBack(), after the configured delay.
    if (f.isRst()) {
        trace_.line("RX RST");
        restartBoard(now, std::chrono::milliseconds(faults_.reset_delay_ms));
        announce_ = true;
        return;
    }
    if (!connected_ || in_error_) {
        trace_.line("RX control " + hex(Bytes{f.control}) + " ignored (no RST yet)");
        return;
    }
    if (f.isAck()) {
        onAshAck(f.ackNum(), now);
        return;
    }
    if (f.isNak()) {
        trace_.line("RX NAK ack=" + std::to_string(f.ackNum()));
        // A NAK naming the outstanding frame resends it at once and uses up one of its tries.
        if (outstanding_ && f.ackNum() == tx_frm_) {
            ++outstanding_tries_;
            sendOutstanding(now, true, *outstanding_);
        }
        return;
    }
    if (!f.isData()) return;
    const std::string what = "RX DATA frm=" + std::to_string(f.frmNum()) + " ack=" +
                             std::to_string(f.ackNum()) + (f.reTx() ? " reTx" : "") + " | " + hex(f.body);
    if (f.frmNum() != expected_) {
        // A frame the board has already taken: its acknowledgement was lost or late.
        trace_.line(what + " (again)");
        onAshAck(f.ackNum(), now);
        // If a DATA frame is outstanding, no separate ACK goes out here; that frame carries the
        // number when it is sent or resent.
        if (!outstanding_) emit(ashwire::ack(expected_), now, "TX ACK " + std::to_string(expected_));
        return;
    }
    // Repeats of a frame already taken are not counted, but one spoilt by a fault below is counted
    // again when resent: after "drop:3" the host's retransmission is number 4 and gets through, as
    // expected_ has not moved.
    const uint64_t n = ++frames_in_;
    if (fault(LinkFault::Kind::Drop, n)) {
        trace_.line(what + " [lost]");
        return;
    }
    if (fault(LinkFault::Kind::Nak, n)) {
        trace_.line(what + " [answered by NAK]");
        emit(ashwire::nak(expected_), now, "TX NAK " + std::to_string(expected_));
        return;
    }
    if (fault(LinkFault::Kind::Error, n)) {
        trace_.line(what + " [answered by ERROR]");
        // From here on everything but an RST is ignored.
        in_error_ = true;
        emit(ashwire::error(kAshVersion, kErrorAckTimeouts), now, "TX ERROR 0x51");
        return;
    }
    trace_.line(what);
    // This may send a waiting frame that still carries the old expected_. The test of outstanding_
    // further down then sends the new acknowledgement separately.
    onAshAck(f.ackNum(), now);
    expected_ = static_cast<uint8_t>((expected_ + 1) & 7);
    CoprocessorReply reply = coprocessors_.onZigbee(f.body);
    const LinkFault* late = fault(LinkFault::Kind::LateAck, n);
    for (size_t i = 0; i < reply.frames.size(); ++i) {
        Pending p;
        p.ezsp = std::move(reply.frames[i]);
        // Faults spoil just the first reply to a frame; the others go out unchanged.
        if (i == 0) {
            p.corrupt = fault(LinkFault::Kind::Corrupt, n) != nullptr;
            p.substitute = fault(LinkFault::Kind::Substitute, n) != nullptr;
            p.delay_ms = late ? late->ms : 0;
        }
        // The board action rides on the last reply, so that the earlier ones are sent before a
        // reboot or speed change.
        if (i + 1 == reply.frames.size()) p.next = reply;
        pending_.push_back(std::move(p));
    }
    if (reply.frames.empty() || outstanding_) {
        // Nothing to carry the acknowledgement: it goes on its own.
        Clock::time_point at = now + std::chrono::milliseconds(late ? late->ms : 0);
        // With no reply frames the board action rides on this ACK, so the host sees its command
        // acknowledged before the board acts.
        emit(ashwire::ack(expected_), at, "TX ACK " + std::to_string(expected_), reply.frames.empty() ? BoardNext(reply) : BoardNext{});
    }
    sendNextData(now);
}

// ---------------------------------------------------------------------------------------
// HDLC-lite

void DirectServer::onSpinelFrame(const Bytes& frame, Clock::time_point now) {
    // This link has no acknowledgements or resends: a lost or damaged frame is simply gone, and
    // late-ack delays the replies themselves.
    const uint64_t n = ++frames_in_;
    const std::string what = "RX " + hex(frame);
    if (fault(LinkFault::Kind::Drop, n)) {
        trace_.line(what + " [lost]");
        return;
    }
    trace_.line(what);
    CoprocessorReply reply = coprocessors_.onSpinel(frame);
    const LinkFault* late = fault(LinkFault::Kind::LateAck, n);
    const Clock::time_point at = now + std::chrono::milliseconds(late ? late->ms : 0);
    for (size_t i = 0; i < reply.frames.size(); ++i) {
        Bytes wire = hdlcwire::frame(reply.frames[i]);
        std::string notes;
        if (i == 0 && fault(LinkFault::Kind::Corrupt, n)) {
            // Changes the first byte after the opening flag while the FCS stays as computed, so
            // the check fails at the host.
            wire[1] ^= 0x01;
            notes = " [bad FCS]";
        }
        emit(std::move(wire), at, "TX " + hex(reply.frames[i]) + notes,
             i + 1 == reply.frames.size() ? BoardNext(reply) : BoardNext{});
    }
    // With no reply to carry it, the board action happens at once.
    if (reply.frames.empty()) perform(reply, now);
}

// ---------------------------------------------------------------------------------------
// The loop

std::optional<DirectServer::Clock::time_point> DirectServer::nextWake(Clock::time_point now) const {
    // Gathers the earliest moment at which run() has something to do; empty when nothing is
    // scheduled. A new timed step in run() needs its deadline here too, or it would wait for
    // unrelated traffic.
    std::optional<Clock::time_point> wake;
    auto consider = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
    if (!queue_.empty()) consider(queue_.front().due);
    if (!arriving_.empty()) consider(arriving_.front().first);
    if (announce_ && !dead_) consider(deaf_until_);
    if (outstanding_) consider(outstanding_sent_ + kNcpAckTimeout);
    // While the board is deaf run() does not serve the modem test's timers. Offering an overdue
    // one would wake the loop over and over, so the end of the silence is used below.
    if (sapi_ && !deaf(now)) {
        if (const auto t = sapi_->nextDeadline()) consider(*t);
    }
    if (sapi_ && deaf(now)) consider(deaf_until_);
    return wake;
}

bool DirectServer::takeRequests(int stop_fd) {
    return takeStopRequests(stop_fd, kStatsRequest, [this] { writeStats(stats_path_); });
}

bool DirectServer::writeStats(const std::string& path) {
    if (path.empty()) return false;
    // Counted before the file is opened, so a failed write uses up a number as well.
    ++stats_dumps_;
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    // The three time fields are constant zeros, as this server does not measure them.
    std::fprintf(f,
                 "{\"dumps\": %llu, \"rx_bytes\": %llu, \"tx_bytes\": %llu, \"rx_frames\": %llu, "
                 "\"tx_frames\": %llu, \"tx_late_us\": 0, \"rx_late_us\": 0, \"host_idle_us\": 0}\n",
                 static_cast<unsigned long long>(stats_dumps_), static_cast<unsigned long long>(rx_bytes_),
                 static_cast<unsigned long long>(tx_bytes_), static_cast<unsigned long long>(rx_frames_),
                 static_cast<unsigned long long>(tx_frames_));
    // Buffered data may fail to reach the disk only at fclose, so its result decides about the
    // rename. After a failure the previous file at path is still whole.
    const bool ok = std::fclose(f) == 0;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Each round sends what is due, handles arrived bytes and expired timers, then sleeps until the
// next deadline or input. Returns 0 on a stop request and 1 when the poll or the line fails.
int DirectServer::run(int stop_fd) {
    uint8_t buf[4096];
    for (;;) {
        auto now = Clock::now();
        sendDue(now);
        while (!arriving_.empty() && arriving_.front().first <= now) {
            // Moved out and removed before the call, because onBytes() can restart the board,
            // which empties arriving_.
            const Bytes bytes = std::move(arriving_.front().second);
            arriving_.pop_front();
            onBytes(bytes, now);
        }
        // After the arrived bytes, so those that came during the silence are still dropped by this
        // round's now.
        if (announce_ && !deaf(now)) comeBack(now);
        if (outstanding_ && now >= outstanding_sent_ + kNcpAckTimeout) {
            if (outstanding_tries_ >= kNcpTries) {
                trace_.line("-- DATA frame " + std::to_string(tx_frm_) + " never acknowledged; dropped");
                outstanding_.reset();
                sendNextData(now);
            } else {
                ++outstanding_tries_;
                sendOutstanding(now, true, *outstanding_);
            }
        }
        if (sapi_ && !deaf(now)) {
            const SapiBoard::Output out = sapi_->onTimer(now, pty_.hostHolds());
            if (!out.bytes.empty()) tx_bytes_ += pty_.write(out.bytes);
        }
        // The steps above may have queued frames due immediately; they go out before the wait.
        // Both clock readings here are fresh, since handling takes time.
        sendDue(Clock::now());
        now = Clock::now();
        const auto woken = waitOnLine(pty_, stop_fd, nextWake(now));
        if (!woken) {
            trace_.line(std::string("-- poll failed: ") + std::strerror(errno));
            return 1;
        }
        // Read again after the wait: the lambda below uses it as the arrival time of the input.
        now = Clock::now();
        if (woken->requests && takeRequests(stop_fd)) return 0;
        if (woken->open_close) {
            int opened = 0, closed = 0;
            if (pty_.takeOpenCloseEvents(opened, closed)) {
                // Unread bytes and half frames belong to the earlier connection and must not run
                // into what the next one sends. The board itself is not restarted, so an ASH
                // session stays open.
                pty_.discardUnread();
                ash_reader_.clear();
                hdlc_reader_.clear();
                trace_.line(std::string("-- host ") + (opened ? "opened" : "") +
                            (opened && closed ? "/" : "") + (closed ? "closed" : "") + " the line");
            }
        }
        if (!takeLineInput(*woken, pty_, trace_, buf, sizeof buf,
                           [&](const uint8_t* data, size_t n) { receive(data, n, now); })) {
            return 1;
        }
    }
}

}  // namespace sim
