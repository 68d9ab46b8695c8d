#include "cpc_server.h"

#include "line_wait.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// A frame start whose remaining bytes do not follow within this gap is given up (its flag is
// dropped and the hunt goes on), so a torn frame never holds the line.
constexpr auto kInterByteTimeout = std::chrono::milliseconds(250);
// Before the device vanishes: at least this long, and at most until the host read the rest.
constexpr auto kExitLinger = std::chrono::milliseconds(20);
constexpr auto kExitLingerMax = std::chrono::milliseconds(1000);

bool anyMatch(const std::vector<FrameSelector>& list, uint64_t all, int ep, uint64_t on_ep) {
    return std::any_of(list.begin(), list.end(),
                       [&](const FrameSelector& s) { return s.matches(all, ep, on_ep); });
}

}  // namespace

Server::Server(const Profile& profile, const Faults& faults, Pty& pty, CpcSecondary& secondary,
               Coprocessors& coprocessors, Trace& trace)
    : profile_(profile),
      faults_(faults),
      pty_(pty),
      secondary_(secondary),
      coprocessors_(coprocessors),
      trace_(trace),
      board_baud_(profile.baud) {
    if (faults_.silent) {
        dead_ = true;
        trace_.line("-- board is silent");
    }
}

bool Server::deaf(Clock::time_point now) const { return dead_ || muted_ || now < deaf_until_; }

void Server::emit(Outgoing out, Clock::time_point earliest) {
    const uint64_t all = ++sent_;
    const uint64_t on_ep = ++sent_on_[out.endpoint];
    const int ep = out.endpoint;
    std::string notes;

    uint8_t control = out.control;
    if (anyMatch(faults_.wrong_ack, all, ep, on_ep) &&
        frameTypeOf(control) != FrameType::Unnumbered) {
        control = static_cast<uint8_t>((control & ~0x07) | ((control - 1) & 0x07));
        notes += " [wrong-ack]";
    }
    Bytes bytes = encodeFrame(out.endpoint, control, out.field);
    if (anyMatch(faults_.corrupt_hcs, all, ep, on_ep)) {
        bytes[5] ^= 0x5A;
        notes += " [corrupt-hcs]";
    }
    if (anyMatch(faults_.corrupt_fcs, all, ep, on_ep) && bytes.size() > kHeaderSize) {
        bytes.back() ^= 0x5A;
        notes += " [corrupt-fcs]";
    }
    if (anyMatch(faults_.noise, all, ep, on_ep)) {
        bytes.insert(bytes.begin(), faults_.noise_bytes.begin(), faults_.noise_bytes.end());
        notes += " [noise " + std::to_string(faults_.noise_bytes.size()) + " bytes]";
    }
    Clock::time_point due = earliest;
    for (const DelayFault& d : faults_.delay) {
        if (d.which.matches(all, ep, on_ep)) {
            due += std::chrono::milliseconds(d.delay_ms);
            notes += " [delayed " + std::to_string(d.delay_ms) + " ms]";
        }
    }
    // Frames never overtake one another.
    if (!queue_.empty()) due = std::max(due, queue_.back().due);

    Queued q;
    q.send = !anyMatch(faults_.drop, all, ep, on_ep);
    if (profile_.paced && q.send) {
        // The frame leaves once the line is free and is whole at the host when its last byte
        // would be: it is written then, in one piece.
        const auto start = std::max(due, tx_free_);
        due = start + byteTime() * static_cast<long>(bytes.size());
        // Frames back to back on the line (an acknowledgement and its reply) reach the host
        // together: nothing in the host acts on the first before the second is whole.
        for (auto it = queue_.rbegin();
             it != queue_.rend() && it->send && it->due == start && it->after == AfterSend::None;
             ++it) {
            it->due = due;
        }
        tx_free_ = due;
    }
    if (!q.send) notes += " [dropped]";
    q.bytes = std::move(bytes);
    q.due = due;
    q.after = out.after;
    q.baud = out.baud;
    q.reset_seq = out.reset_seq;
    q.rail = out.rail;
    q.text = "#" + std::to_string(all) + " TX ep=" + std::to_string(ep) + "#" +
             std::to_string(on_ep) + " " + describeControl(control) + " | " + out.describe + notes;
    queue_.push_back(std::move(q));
}

void Server::sendDue(Clock::time_point now) {
    // Frames that are due together leave in one write, back to back as a UART sends them; a
    // frame with an action after it ends the batch, so the action follows its own frame.
    while (!queue_.empty() && queue_.front().due <= now) {
        std::vector<Queued> batch;
        Bytes out;
        while (!queue_.empty() && queue_.front().due <= now) {
            Queued q = std::move(queue_.front());
            queue_.pop_front();
            if (q.send) out.insert(out.end(), q.bytes.begin(), q.bytes.end());
            const bool ends = q.after != AfterSend::None;
            batch.push_back(std::move(q));
            if (ends) break;
        }
        if (!out.empty()) {
            if (faults_.garble_above && board_baud_ > *faults_.garble_above) {
                for (uint8_t& b : out) b = static_cast<uint8_t>(~b ^ 0x5A);
                batch.back().text +=
                    " [garbled: line above " + std::to_string(*faults_.garble_above) + " baud]";
            }
            const size_t n = pty_.write(out);
            tx_bytes_ += n;
            tx_last_ = Clock::now();
            tx_late_ += tx_last_ - batch.back().due;
            if (n < out.size()) {
                batch.back().text += " [line full: " + std::to_string(n) + " of " +
                                     std::to_string(out.size()) + " bytes sent]";
            }
        }
        for (const Queued& q : batch) trace_.line(q.text);
        perform(batch.back(), Clock::now());
    }
}

void Server::perform(const Queued& q, Clock::time_point now) {
    switch (q.after) {
        case AfterSend::None:
            return;
        case AfterSend::SetBaud:
            trace_.line("-- board UART now at " + std::to_string(q.baud) + " baud");
            board_baud_ = q.baud;
            return;
        case AfterSend::Restart:
        case AfterSend::Reboot:
        case AfterSend::Vanish:
        case AfterSend::RailTest:
            break;
    }
    restartBoard();
    const bool last = q.after == AfterSend::Vanish ||
                      (q.after == AfterSend::Reboot && faults_.never_return) ||
                      (faults_.die_at_restart && *faults_.die_at_restart == restarts_);
    if (last) {
        dead_ = true;
        trace_.line("-- board restarted (" + std::to_string(restarts_) + ") and never comes back");
        return;
    }
    if (q.after == AfterSend::RailTest) {
        const RailTest& t = q.rail;
        const std::string what = "RAIL test mode " + std::to_string(t.mode) + " band " +
                                 std::to_string(t.region) + " channel " +
                                 std::to_string(t.channel) + " power " + std::to_string(t.power) +
                                 " for " + std::to_string(t.duration_ms) + " ms";
        const auto boot = std::chrono::milliseconds(coprocessors_.railConfig().boot_ms);
        if (t.mode == kRailModeModem) {
            deaf_until_ = now + boot;
            deaf_reason_ = "board restarting";
            trace_.line("-- board restarting (" + std::to_string(restarts_) + ") into the " + what);
            sapi_ = std::make_unique<SapiBoard>(coprocessors_.sapiConfig(), trace_, t.channel);
        } else {
            // The radio is busy for the test: the board answers nothing until it is over.
            deaf_until_ = now + boot + std::chrono::milliseconds(t.duration_ms);
            deaf_reason_ = "board busy with a RAIL test";
            trace_.line("-- board restarting (" + std::to_string(restarts_) + ") into the " + what +
                        "; busy until it ends");
        }
        return;
    }
    deaf_reason_ = "board restarting";
    if (q.after == AfterSend::Restart) {
        // The secondary comes up after a short moment and announces itself.
        const auto up = now + std::chrono::milliseconds(faults_.reset_delay_ms);
        deaf_until_ = up;
        trace_.line("-- board restarting (" + std::to_string(restarts_) + ", system reset)");
        emit(secondary_.bootFrame(q.reset_seq), up);
    } else {
        if (faults_.reboot_resets_speed && board_baud_ != profile_.baud) {
            board_baud_ = profile_.baud;
            trace_.line("-- board UART back at " + std::to_string(board_baud_) + " baud");
        }
        deaf_until_ = now + std::chrono::milliseconds(faults_.reboot_silence_ms);
        trace_.line("-- board rebooting (" + std::to_string(restarts_) + "), silent for " +
                    std::to_string(faults_.reboot_silence_ms) + " ms");
    }
}

void Server::restartBoard() {
    ++restarts_;
    secondary_.restart();
    coprocessors_.onReboot();
    reader_.clear();
    rx_pending_.clear();
}

void Server::startModemTest(uint8_t channel) {
    sapi_ = std::make_unique<SapiBoard>(coprocessors_.sapiConfig(), trace_, channel);
}

void Server::reportDropped() {
    const size_t bad = reader_.takeBadHeaders();
    const size_t dropped = reader_.takeDropped();
    if (dropped > 0)
        trace_.line("-- skipped " + std::to_string(dropped) + " bytes before a frame" +
                    (bad ? " (" + std::to_string(bad) + " bad header checksums)" : ""));
}

Server::Clock::duration Server::byteTime() const {
    uint32_t baud = pty_.hostBaud();
    if (baud == 0) baud = board_baud_;
    if (baud == 0) baud = 115200;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL) /
                                                       baud);
}

void Server::receive(const uint8_t* data, size_t size, Clock::time_point now) {
    rx_bytes_ += size;
    if (!profile_.paced) {
        onBytes(data, size, now);
        return;
    }
    // Bytes still pending follow one another on the line; the new ones follow them, or start
    // now when the line was idle.
    if (rx_pending_.empty()) {
        // An idle line with nothing owed by the board waited for the host.
        const auto since = std::max({rx_last_, tx_last_, idle_from_});
        if (queue_.empty() && now > since) host_idle_ += now - since;
        rx_last_ = now;
    }
    rx_byte_time_ = byteTime();
    rx_last_ = std::max(rx_last_, now) + rx_byte_time_ * static_cast<long>(size);
    rx_pending_.insert(rx_pending_.end(), data, data + size);
    deliverArrived(now);
}

void Server::deliverArrived(Clock::time_point now) {
    if (rx_pending_.empty()) return;
    const size_t n = rx_pending_.size();
    size_t arrived = n;
    if (now < rx_last_) {
        const auto left = rx_last_ - now;
        const size_t missing =
            static_cast<size_t>((left + rx_byte_time_ - Clock::duration(1)) / rx_byte_time_);
        arrived = missing >= n ? 0 : n - missing;
    }
    if (arrived == 0) return;
    const Bytes take(rx_pending_.begin(), rx_pending_.begin() + static_cast<long>(arrived));
    // How late the board takes a frame whose last byte is among these.
    if (reader_.needed(take) <= take.size())
        rx_late_ += now - (rx_last_ - rx_byte_time_ * static_cast<long>(n - arrived));
    rx_pending_.erase(rx_pending_.begin(), rx_pending_.begin() + static_cast<long>(arrived));
    onBytes(take.data(), take.size(), now);
}

std::optional<Server::Clock::time_point> Server::nextArrival() const {
    if (rx_pending_.empty()) return std::nullopt;
    // Wake when the byte that can complete the frame in hand has arrived.
    const size_t k = std::max<size_t>(1, std::min(reader_.needed(rx_pending_), rx_pending_.size()));
    return rx_last_ - rx_byte_time_ * static_cast<long>(rx_pending_.size() - k);
}

Server::Stats Server::stats() const { return {rx_bytes_, tx_bytes_, received_, sent_}; }

bool Server::writeStats(const std::string& path) {
    if (path.empty()) return false;
    ++stats_dumps_;
    const Stats st = stats();
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    std::fprintf(
        f,
        "{\"dumps\": %llu, \"rx_bytes\": %llu, \"tx_bytes\": %llu, \"rx_frames\": %llu, "
        "\"tx_frames\": %llu, \"tx_late_us\": %llu, \"rx_late_us\": %llu, "
        "\"host_idle_us\": %llu}\n",
        static_cast<unsigned long long>(stats_dumps_), static_cast<unsigned long long>(st.rx_bytes),
        static_cast<unsigned long long>(st.tx_bytes), static_cast<unsigned long long>(st.rx_frames),
        static_cast<unsigned long long>(st.tx_frames),
        static_cast<unsigned long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(tx_late_).count()),
        static_cast<unsigned long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(rx_late_).count()),
        static_cast<unsigned long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(host_idle_).count()));
    // A reader compares two dumps: the wait up to this one is not in what it measures.
    idle_from_ = Clock::now();
    const bool ok = std::fclose(f) == 0;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

void Server::onBytes(const uint8_t* data, size_t size, Clock::time_point now) {
    if (deaf(now)) {
        if (!dead_ && !muted_)
            trace_.line("-- ignored " + std::to_string(size) + " bytes (" + deaf_reason_ + ")");
        return;
    }
    if (!profile_.ignore_baud) {
        const uint32_t host = pty_.hostBaud();
        if (host != 0 && host != board_baud_) {
            trace_.line("-- garbled " + std::to_string(size) + " bytes: line at " +
                        std::to_string(host) + " baud, board at " + std::to_string(board_baud_));
            reader_.clear();
            return;
        }
    }
    last_rx_ = now;
    if (sapi_) {
        sendSapi(sapi_->onBytes(data, size, now), now);
        return;
    }
    reader_.feed(data, size);
    handleFrames(now);
}

void Server::sendSapi(const SapiBoard::Output& out, Clock::time_point now) {
    if (!out.bytes.empty()) {
        const size_t n = pty_.write(out.bytes);
        tx_bytes_ += n;
        if (n < out.bytes.size())
            trace_.line("SAPI -- line full: " + std::to_string(n) + " of " +
                        std::to_string(out.bytes.size()) + " bytes sent");
    }
    if (!out.reset) return;
    // The Serial API soft reset ends the test: the board starts again speaking CPC.
    sapi_.reset();
    restartBoard();
    deaf_until_ = now + std::chrono::milliseconds(coprocessors_.railConfig().boot_ms);
    deaf_reason_ = "board restarting";
    trace_.line("-- board restarting (" + std::to_string(restarts_) + ") after the modem test");
}

void Server::handleFrames(Clock::time_point now) {
    while (!deaf(now)) {
        auto frame = reader_.next();
        reportDropped();
        if (!frame) break;
        const uint64_t index = ++received_;
        if (faults_.exit_at && index >= *faults_.exit_at) {
            trace_.line("-- #" + std::to_string(index) + " RX: board vanishes without answering");
            queue_.clear();
            exit_pending_ = true;
            muted_ = true;
            break;
        }
        for (Outgoing& o : secondary_.onFrame(*frame, index)) emit(std::move(o), now);
        if (faults_.exit_after && index >= *faults_.exit_after) {
            exit_pending_ = true;
            muted_ = true;
            trace_.line("-- board will vanish once its replies are out");
        } else if (faults_.stop_after && index >= *faults_.stop_after) {
            muted_ = true;
            trace_.line("-- board stops answering");
        }
        // Frames after a reset request belong to the restarting board: they are lost.
        if (!queue_.empty() && queue_.back().after != AfterSend::None &&
            queue_.back().after != AfterSend::SetBaud) {
            const size_t n = reader_.clear();
            if (n) trace_.line("-- ignored " + std::to_string(n) + " bytes (board restarting)");
            break;
        }
    }
}

// Closing the line throws away what the host has not read yet: the last replies get a moment
// to be read before the device goes.
bool Server::lingerOver(Clock::time_point now) {
    if (exit_since_ == Clock::time_point{}) exit_since_ = now;
    const auto waited = now - exit_since_;
    return waited >= kExitLinger && (pty_.unread() == 0 || waited >= kExitLingerMax);
}

// The next deadline of anything the loop waits for (to the microsecond: a paced line has
// deadlines a byte time apart); nothing when only input can wake it.
std::optional<Server::Clock::time_point> Server::nextWake(Clock::time_point now,
                                                          bool lingering) const {
    std::optional<Clock::time_point> wake;
    auto consider = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
    if (!queue_.empty()) consider(queue_.front().due);
    if (reader_.partial()) consider(last_rx_ + kInterByteTimeout);
    if (lingering) consider(now + std::chrono::milliseconds(5));
    if (const auto t = nextArrival()) consider(*t);
    if (sapi_) {
        if (deaf(now)) {
            if (!dead_ && !muted_) consider(deaf_until_);
        } else if (const auto t = sapi_->nextDeadline()) {
            consider(*t);
        }
    }
    return wake;
}

// Bytes on the stop pipe: a count request (SIGUSR1) is served; anything else asks to stop.
bool Server::takeRequests(int stop_fd) {
    return takeStopRequests(stop_fd, kStatsRequest, [this] { writeStats(stats_path_); });
}

void Server::takeOpenClose() {
    int opened = 0, closed = 0;
    if (!pty_.takeOpenCloseEvents(opened, closed)) return;
    // A new run of the tool, or the end of one: what the board sent that nobody read is gone.
    // A torn frame the host left behind is handled by the hunt.
    pty_.discardUnread();
    trace_.line("-- host " + std::string(opened ? "opened" : "") + (opened && closed ? "/" : "") +
                (closed ? "closed" : "") + " the line");
}

int Server::run(int stop_fd) {
    uint8_t buf[4096];
    for (;;) {
        auto now = Clock::now();
        sendDue(now);
        const bool lingering = exit_pending_ && queue_.empty();
        if (lingering && lingerOver(now)) {
            trace_.line("-- board vanished");
            return 0;
        }
        if (reader_.partial() && now - last_rx_ >= kInterByteTimeout) {
            trace_.line("-- gave up on a torn frame");
            reader_.dropStart();
            last_rx_ = now;
            handleFrames(now);
        }
        if (sapi_ && !deaf(now)) {
            sendSapi(sapi_->onTimer(now, pty_.hostHolds()), now);
            now = Clock::now();
        }

        // Sleep until input or the next deadline.
        const auto woken = waitOnLine(pty_, stop_fd, nextWake(now, lingering));
        if (!woken) {
            trace_.line(std::string("-- poll failed: ") + std::strerror(errno));
            return 1;
        }
        now = Clock::now();
        if (woken->requests && takeRequests(stop_fd)) return 0;
        deliverArrived(now);
        if (woken->open_close) takeOpenClose();
        if (!takeLineInput(*woken, pty_, trace_, buf, sizeof buf,
                           [&](const uint8_t* data, size_t n) { receive(data, n, now); })) {
            return 1;
        }
    }
}

}  // namespace sim
