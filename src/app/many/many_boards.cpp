/*
 * Runs one command on several boards by starting a child process for each and feeding all their
 * output through a single poll loop. The loop waits on the stop descriptor and the children's
 * pipes, turns the bytes into lines, applies event lines to the board's status, and prints or
 * relays them. A board is finished when its process has been waited for and both its pipes are
 * closed. That frees a slot for the next waiting board. Interruptions stop new starts and are
 * passed on to the running children. The end is a summary and an exit status drawn from the
 * boards' results.
 */
#include "app/many/many_boards.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "app/many/board_events.h"
#include "app/many/board_list.h"
#include "app/flows.h"
#include "app/many/many_boards_view.h"
#include "base/crypto.h"
#include "base/timing.h"
#include "console/output.h"
#include "console/ulx_aux.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "platform/system_info.h"
#include "platform/terminal.h"

namespace ulx::app {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

// Used both for the pipe set up in spawn() and for the --key-fd argument built in
// childArguments(), so the two agree.
constexpr int kKeyFd = 3;             // where a child finds its key
constexpr size_t kMaxLine = 4 << 20;  // a longer line from a child is cut
constexpr double kRedrawS = 0.1;      // terminal view: at most ten drawings a second
constexpr double kKillGraceS = 10;    // after an interruption, then SIGKILL
// A board at its transfer speed is brought back first, after the reboot wait if it is in it.
constexpr double kTransferKillGraceS = 45;
constexpr int kSecondInterrupt = 130;

// Where a board's child run is.
enum class RunState {
    Waiting,   // not started
    Running,   // started; its end and the end of its output are waited for
    Stopping,  // as Running, and an interruption was passed on to it
    Finished,  // its result is known
};

// One board and its child run.
struct BoardRun {
    std::string device;
    std::string key;  // wiped with the record
    BoardStatus status;
    BoardResult result = BoardResult::NotStarted;
    RunState state = RunState::Waiting;
    platform::ProcessId pid = -1;
    // Once set, alive() is false, so the pid, which the system may give to another process, is not
    // signalled or waited for again.
    std::optional<platform::ChildEnd> end;  // once it has been waited for
    // -1 means closed or not opened. The loop polls descriptors of 0 and above, and reap() holds
    // off until both are -1.
    int out_fd = -1;
    int err_fd = -1;
    // The unfinished last line of what was read so far; readFrom() completes it with the next
    // bytes.
    std::string out_buf;
    std::string err_buf;
    std::string last_err_line;
    std::string key_not_saved;  // why the board's new key is not in the keys file
    Clock::time_point start;
    // 0 also means not measured yet; finish() then takes the time since the start.
    double seconds = 0;

    bool started() const { return state != RunState::Waiting; }
    bool active() const { return state == RunState::Running || state == RunState::Stopping; }
    // Started, not yet waited for: a process that signals reach.
    bool alive() const { return active() && !end && pid > 0; }
    ~BoardRun() { crypto::cleanse(key); }
};

// Resetting the caller's descriptor is what takes it out of the poll set and lets reap() go on.
void closeFd(int& fd) {
    platform::closeDescriptor(fd);
    fd = -1;
}

// Leaves of a report object as "path: value" texts.
void flatten(const json& value, const std::string& path, std::vector<std::string>& out) {
    // {"a":{"b":1},"c":"x"} gives "a.b: 1" and "c: x". An array is one leaf, dumped as JSON, and
    // an empty object gives nothing.
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            flatten(item, path.empty() ? key : path + "." + key, out);
        }
        return;
    }
    out.push_back(path + ": " + (value.is_string() ? value.get<std::string>() : value.dump()));
}

class Runner {
  public:
    explicit Runner(const Args& args) : args_(args) {}

    int run();

  private:
    bool setUp(std::string& why);
    bool spawn(BoardRun& b);
    void startMore();
    void readFrom(BoardRun& b, bool err);
    void onOutLine(BoardRun& b, std::string& line);
    void onErrLine(BoardRun& b, const std::string& line);
    void reap();
    void finish(BoardRun& b);
    void interrupt(int sig);
    void killAll();
    void emit(const std::string& text);  // standard output, above the view
    void emitErr(const std::string& text);
    void redraw(bool force);
    int summary();
    size_t running() const;

    // A reference, so the caller's Args must outlive the Runner.
    const Args& args_;
    std::string exe_;
    // Held by pointer, since run() keeps plain BoardRun addresses during a round. The list is
    // filled in setUp() and does not grow later.
    std::vector<std::unique_ptr<BoardRun>> boards_;
    // Empty without a keys file; onOutLine() then prints a new key instead of storing it.
    std::optional<KeysFile> keys_;
    // Signals come through the loop; children start with the default dispositions.
    std::optional<platform::StopCatcher> stops_;
    bool json_ = false;
    // Set only for text output on a terminal, so a view and JSON output exclude each other.
    std::unique_ptr<TerminalView> view_;
    size_t device_width_ = 0;
    Clock::time_point last_draw_{};
    // Event times are counted from here, while a board's seconds count from its own start.
    Clock::time_point run_start_ = Clock::now();
    int interrupts_ = 0;
    Clock::time_point interrupted_at_{};
    bool killed_ = false;
};

// Runs before any child is started, so a failure here ends the run with status 2 and no board
// touched.
bool Runner::setUp(std::string& why) {
    exe_ = platform::thisProgram(why);
    if (exe_.empty()) return false;
    if (!args_.keys_file.empty()) {
        keys_ = KeysFile::load(args_.keys_file, why);
        if (!keys_) return false;
    }
    for (const auto& device : args_.devices) {
        auto b = std::make_unique<BoardRun>();
        b->device = device;
        if (keys_) b->key = keys_->keyOf(device);
        // The keys file goes before the key of the command line, which serves the devices the file
        // does not name. With neither, the child gets no --key-fd.
        if (b->key.empty()) b->key = args_.key;
        device_width_ = std::max(device_width_, printableText(device).size());
        boards_.push_back(std::move(b));
    }
    // The cap keeps one long name from widening every row. With names of 60 and 10 characters the
    // short one is padded to 40, and the long one stays whole because padRight() does not cut.
    device_width_ = std::min<size_t>(device_width_, 40);
    json_ = args_.json;
    if (!json_ && platform::isTerminal(platform::Stream::Out)) {
        view_ = std::make_unique<TerminalView>();
    }
    stops_.emplace(platform::StopCatcher::Stops::AndHangUp, true);
    return stops_->ready(&why);
}

bool Runner::spawn(BoardRun& b) {
    platform::ChildStart start;
    start.program = exe_;
    start.secret = b.key;
    start.secret_fd = kKeyFd;
    start.arguments = childArguments(args_, b.device, !b.key.empty());
    std::string why;
    const auto child = platform::startChild(start, why);
    // The copies made for the start are wiped whether or not it worked; b.key stays until the
    // record is destroyed.
    for (auto& w : start.arguments) crypto::cleanse(w);
    crypto::cleanse(start.secret);
    if (!child) {
        if (!why.empty()) b.status.error = "cannot start: " + why;
        return false;
    }
    // Set only on success. After a failed start the pid stays -1, so alive() is false and no
    // signal goes out for this board.
    b.pid = child->pid;
    b.out_fd = child->out_fd;
    b.err_fd = child->err_fd;
    return true;
}

// Stopping boards count too, and so does a board whose process has ended but whose result is not
// settled: each keeps its slot until finish().
size_t Runner::running() const {
    size_t n = 0;
    for (const auto& b : boards_) n += b->active();
    return n;
}

void Runner::startMore() {
    // After an interruption the waiting boards stay in Waiting, and run() reports them as not
    // started.
    if (interrupts_ > 0) return;
    // Zero or less means all at once. With 2 jobs and 5 boards, the third starts when one of the
    // first two is finished.
    const size_t jobs = args_.jobs > 0 ? static_cast<size_t>(args_.jobs) : boards_.size();
    size_t now_running = running();
    for (auto& b : boards_) {
        if (now_running >= jobs) break;
        if (b->started()) continue;
        b->state = RunState::Running;
        b->start = Clock::now();
        b->result = BoardResult::Running;
        if (!spawn(*b)) {
            // A made-up end, as if the child had exited with the failure status, lets finish()
            // treat this like any other failed run. now_running is not raised, so the next board
            // is tried in the same pass.
            b->end = platform::ChildEnd{true, kExitFailure, 0};
            finish(*b);
            continue;
        }
        ++now_running;
    }
}

void Runner::emit(const std::string& text) {
    if (view_) {
        view_->printAbove(text);
    } else {
        output::relay(text);
    }
}

void Runner::emitErr(const std::string& text) {
    if (view_) {
        view_->printErrorAbove(text);
    } else {
        platform::writeAll(platform::descriptorOf(platform::Stream::Err), text);
    }
}

// The line is taken by non-const reference because it can hold a binding key and is wiped here
// after use. The event updates b.status first; the rest decides what is shown.
void Runner::onOutLine(BoardRun& b, std::string& line) {
    json event;
    const double now = secondsSince(run_start_);
    const EventKind kind = applyEventLine(b.status, line, now, &event);
    const std::string who = printableText(b.device) + ": ";
    if (kind == EventKind::None) return;  // not an event: kept for an info report
    if (kind == EventKind::BindingKey && keys_ && !b.status.new_key.empty()) {
        std::string why;
        // The key is stored as soon as its event arrives, not at the board's end, so a child that
        // fails later does not lose it.
        if (keys_->store(b.device, b.status.new_key, why)) {
            if (!json_)
                emit(who + "new binding key written to " + printableText(keys_->path()) + "\n");
            if (json_) emit(line + "\n");
        } else {
            // The board is bound to this key now: it is shown as a run without --keys shows it,
            // with the reason, and the board's run fails.
            b.key_not_saved = "the new binding key could not be saved: " + why;
            emitErr(who + "cannot write the new binding key: " + printableText(why) + "\n");
            if (json_) {
                event["key"] = b.status.new_key;
                event["not_saved"] = why;
                emit(event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
            } else {
                emit(who + "BINDING KEY: " + printableText(b.status.new_key) + "\n");
            }
        }
        // This line carried the new key.
        crypto::cleanse(line);
        return;
    }
    if (kind == EventKind::Result && json_ && !b.key_not_saved.empty() &&
        b.status.result_status.value_or(0) == 0) {
        // The child reported success but its key was not saved. The event is rewritten so that a
        // reader of the stream sees the failure that finish() will record. b.status.result_status
        // itself stays 0, and finish() relies on that.
        event["status"] = kExitFailure;
        event["error"] = b.key_not_saved;
        emit(event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
        return;
    }
    if (json_) {
        emit(line + "\n");
        crypto::cleanse(line);
        return;
    }
    crypto::cleanse(line);
    switch (kind) {
        case EventKind::Step: {
            std::string text = printableText(b.status.step);
            if (!b.status.outcome.empty()) {
                text += (text.empty() ? "" : " ") + printableText(b.status.outcome);
            }
            // With a view the step is not printed, as boardLine() shows it from b.status at the
            // next redraw.
            if (!view_) emit(who + text + "\n");
            break;
        }
        case EventKind::BindingKey:
            // Printed with a view as well, because the board's row does not show the key.
            emit(who + "BINDING KEY: " + printableText(b.status.new_key) + "\n");
            break;
        case EventKind::Version: {
            auto text = [&](const char* key, const char* otherwise) {
                const auto it = event.find(key);
                // A field that is missing or not a string gives the fallback instead of an
                // exception from get().
                return it != event.end() && it->is_string() ? it->get<std::string>()
                                                            : std::string(otherwise);
            };
            if (!view_) {
                emit(who + printableText(text("name", "VERSION")) + ": " +
                     printableText(text("text", "")) + "\n");
            }
            break;
        }
        case EventKind::Report: {
            std::vector<std::string> leaves;
            flatten(b.status.report, "", leaves);
            std::string text;
            for (const auto& l : leaves) text += who + printableText(l) + "\n";
            emit(text);
            break;
        }
        case EventKind::Radio:
            emit(who + "radio " + printableText(eventFieldsText(event)) + "\n");
            break;
        default:
            // A result event is not printed in text mode: finish() reports the board once its
            // process has ended.
            break;
    }
}

void Runner::onErrLine(BoardRun& b, const std::string& line) {
    // Blank lines are dropped so that last_err_line keeps the last line with text, which finish()
    // may use as the error.
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    b.last_err_line = line;
    emitErr(printableText(b.device) + ": " + printableText(line) + "\n");
}

void Runner::readFrom(BoardRun& b, bool err) {
    int& fd = err ? b.err_fd : b.out_fd;
    std::string& buf = err ? b.err_buf : b.out_buf;
    const platform::ReadOutcome got = platform::readSome(fd, buf);
    // No bytes and no end: the descriptor stays open and is polled again in the next round.
    if (got == platform::ReadOutcome::Nothing) return;
    // Whole lines only: a board's line never mixes with another's.
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = buf.substr(start, nl - start);
        if (err) {
            onErrLine(b, line);
        } else {
            onOutLine(b, line);
        }
    }
    // Keeps the unfinished rest: "ab\ncd" hands on "ab" and leaves "cd" for the next read.
    buf.erase(0, start);
    // Checked after whole lines were taken out, so it bounds only a line still without its
    // newline, at 4 MiB.
    if (buf.size() > kMaxLine) buf.clear();
    if (got == platform::ReadOutcome::End) {
        // The end of its output: what is left is its last line.
        if (!buf.empty()) {
            std::string line;
            line.swap(buf);
            if (err) {
                onErrLine(b, line);
            } else {
                onOutLine(b, line);
            }
        }
        // Closed after the last line was handled, so the board cannot be finished before all its
        // output has counted.
        closeFd(fd);
    }
}

// A board's process is asked for its end once both its pipes have closed (which its exit
// does): not at every line any board prints.
void Runner::reap() {
    for (auto& b : boards_) {
        if (!b->alive() || b->out_fd >= 0 || b->err_fd >= 0) continue;
        // A child that closed its pipes but still runs gives no end here and is asked again in the
        // next round, at the latest after the poll timeout.
        if (const auto end = platform::reapChild(b->pid, false)) {
            b->end = end;
            b->seconds = secondsSince(b->start);
        }
    }
}

void Runner::finish(BoardRun& b) {
    // Read before the state is overwritten, since it separates Interrupted from Failed below.
    const bool stopped = b.state == RunState::Stopping;
    b.state = RunState::Finished;
    if (b.seconds == 0) b.seconds = secondsSince(b.start);
    const platform::ChildEnd end = b.end.value_or(platform::ChildEnd{});
    // info with one device prints its report as one object, not as events.
    if (b.status.report.is_null() && !b.status.other.empty()) {
        // With exceptions off, text that is not JSON gives a discarded value, and the board simply
        // has no report.
        json report = json::parse(b.status.other, nullptr, false);
        if (!report.is_discarded() && report.is_object()) {
            b.status.report = report;
            if (json_) {
                output::boardReport(b.device, report);
            } else {
                std::vector<std::string> leaves;
                flatten(b.status.report, "", leaves);
                std::string text;
                for (const auto& l : leaves) {
                    text += printableText(b.device) + ": " + printableText(l) + "\n";
                }
                emit(text);
            }
        }
    }
    // Success needs both a good process end and a result event of status 0, or no such event. A
    // key that was not saved turns that success into a failure. A board that was interrupted but
    // still ended well counts as Ok.
    if (end.ok() && b.status.result_status.value_or(0) == 0 && !b.key_not_saved.empty()) {
        b.result = BoardResult::Failed;
        b.status.error = b.key_not_saved;
    } else if (end.ok() && b.status.result_status.value_or(0) == 0) {
        b.result = BoardResult::Ok;
    } else {
        b.result = stopped ? BoardResult::Interrupted : BoardResult::Failed;
        // An error the child reported itself is kept. Otherwise the first cause that applies is
        // used: a child ended by signal 11 shows "ended by signal 11" even if it wrote to standard
        // error before.
        if (b.status.error.empty()) {
            if (stopped) {
                b.status.error = "interrupted";
            } else if (!end.exited) {
                b.status.error = std::string("ended by signal ") + std::to_string(end.signal);
            } else if (!b.last_err_line.empty()) {
                b.status.error = b.last_err_line;
            } else {
                b.status.error = "ended with status " + std::to_string(end.status);
            }
        }
    }
    const int status = b.result == BoardResult::Ok ? 0 : kExitFailure;
    // A child that wrote its own result event has said it all.
    if (json_ && !b.status.result_status) {
        output::boardResult(b.device, status, b.seconds, b.status.error);
    } else if (!json_ && !view_) {
        std::string text = printableText(b.device) + ": " + resultText(b.result);
        if (status != 0 && !b.status.error.empty()) text += ": " + printableText(b.status.error);
        emit(text + "\n");
    }
    // Forced, so that the final state is not held back by the redraw limit.
    redraw(true);
}

void Runner::interrupt(int sig) {
    ++interrupts_;
    if (interrupts_ == 1) {
        interrupted_at_ = Clock::now();
        // Each board stops as its own run would on this signal.
        for (auto& b : boards_) {
            if (b->alive()) {
                b->state = RunState::Stopping;
                platform::signalGroup(b->pid, sig);
            }
        }
        return;
    }
    // A second or later interruption does not wait for the grace time.
    killAll();
}

void Runner::killAll() {
    killed_ = true;
    // All groups are signalled before the first wait, so the boards end side by side and the
    // blocking waits below do not add up.
    for (auto& b : boards_) {
        if (b->alive()) {
            b->state = RunState::Stopping;
            platform::signalGroup(b->pid, platform::killSignal());
        }
    }
    for (auto& b : boards_) {
        if (!b->alive()) continue;
        b->end = platform::reapChild(b->pid, true);
        b->seconds = secondsSince(b->start);
    }
}

void Runner::redraw(bool force) {
    if (!view_) return;
    if (!force && secondsSince(last_draw_) < kRedrawS) return;
    last_draw_ = Clock::now();
    // One column stays free: a row that wrapped would take two screen lines where erase() counts
    // one.
    const size_t width = platform::terminalWidth(platform::Stream::Out) - 1;
    std::vector<std::string> lines;
    for (const auto& b : boards_) {
        lines.push_back(boardLine(b->device, device_width_, b->status, b->result, width));
    }
    view_->draw(lines);
}

int Runner::summary() {
    std::vector<SummaryRow> rows;
    std::vector<std::string> failed;
    size_t ok = 0;
    for (const auto& b : boards_) {
        SummaryRow r;
        r.device = b->device;
        r.result = b->result;
        // Still Running here means the loop ended early without finish() for this board.
        if (r.result == BoardResult::Running) r.result = BoardResult::Interrupted;
        r.old_version = b->status.old_version;
        r.new_version = b->status.new_version;
        r.seconds = b->seconds;
        r.error = b->status.error;
        if (r.result == BoardResult::Ok) {
            ++ok;
        } else {
            failed.push_back(b->device);
        }
        rows.push_back(std::move(r));
    }
    if (json_) {
        output::summary(ok, failed);
    } else {
        if (view_) {
            // The last states are drawn, then the view is let go, so that the summary is written
            // below it instead of over it.
            redraw(true);
            view_->finish(true);
        }
        output::relay("\n" + summaryText(rows, writesImage(args_.subcommand),
                                         failed.empty() ? "" : retryCommand(args_, failed)));
    }
    // Goes before the boards' results. killed_ is set by a second interruption and also when the
    // grace time runs out.
    if (killed_) return kSecondInterrupt;
    return failed.empty() ? 0 : kExitFailure;
}

int Runner::run() {
    std::string why;
    if (!setUp(why)) {
        std::fprintf(stderr, "ulx_cpc %s: error: %s\n", args_.command.c_str(),
                     printableText(why).c_str());
        return 2;
    }
    std::fflush(stdout);
    startMore();
    redraw(true);
    while (true) {
        // startMore() ran just before this check, so with no active board either all are done or
        // an interruption keeps the rest from starting.
        bool pending = false;
        for (const auto& b : boards_) {
            if (b->active()) pending = true;
        }
        if (!pending) break;

        std::vector<int> fds{stops_->wakeDescriptor()};
        // Runs parallel to fds: the same index gives the board and whether it is its error pipe.
        // Index 0 is the stop descriptor, marked by a null board. Both lists are rebuilt each
        // round because descriptors close and new boards start.
        std::vector<std::pair<BoardRun*, bool>> owners{{nullptr, false}};
        for (auto& b : boards_) {
            if (b->out_fd >= 0) {
                fds.push_back(b->out_fd);
                owners.emplace_back(b.get(), false);
            }
            if (b->err_fd >= 0) {
                fds.push_back(b->err_fd);
                owners.emplace_back(b.get(), true);
            }
        }
        // The wait is bounded even without a view, so that the grace time and unfinished reaps are
        // looked at when no board prints.
        const int timeout_ms = view_ ? static_cast<int>(kRedrawS * 1000) : 1000;
        const std::vector<bool> ready = platform::waitReadable(fds, timeout_ms);
        if (ready.empty()) break;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!ready[i]) continue;
            if (owners[i].first == nullptr) {
                for (const int sig : stops_->take()) interrupt(sig);
                continue;
            }
            readFrom(*owners[i].first, owners[i].second);
        }
        reap();
        for (auto& b : boards_) {
            if (b->active() && b->end && b->out_fd < 0 && b->err_fd < 0) finish(*b);
        }
        // Counted from the first interruption, for all boards together.
        const double grace = args_.transfer_speed.empty() ? kKillGraceS : kTransferKillGraceS;
        if (interrupts_ == 1 && !killed_ && secondsSince(interrupted_at_) > grace) {
            killAll();
        }
        if (killed_) {
            // Their output is not waited for any longer.
            for (auto& b : boards_) {
                if (b->active()) {
                    // A process the child started may still hold the write end of a pipe, so its
                    // end of output might not come.
                    closeFd(b->out_fd);
                    closeFd(b->err_fd);
                    finish(*b);
                }
            }
        }
        // After the finishing above, so that freed slots are filled in the same round.
        startMore();
        redraw(false);
    }
    for (auto& b : boards_) {
        if (!b->started()) {
            b->result = BoardResult::NotStarted;
            b->status.error = "not started";
        }
    }
    return summary();
}

}  // namespace

// The order is command, positional words, --events, device, relayed options, key descriptor.
// Command c with file f, device d and option -o v gives "c f --events -d d -o v --key-fd 3". An
// entry with an empty name is a positional word.
std::vector<std::string> childArguments(const Args& a, const std::string& device, bool key_on_fd) {
    std::vector<std::string> w{a.command};
    for (const auto& g : a.given) {
        if (g.name.empty() && g.value) w.push_back(*g.value);
    }
    w.insert(w.end(), {"--events", "-d", device});
    for (const auto& g : a.given) {
        if (g.name.empty() || g.relay != Relay::Everywhere) continue;
        w.push_back(g.name);
        if (g.value) w.push_back(*g.value);
    }
    if (key_on_fd) w.insert(w.end(), {"--key-fd", std::to_string(kKeyFd)});
    return w;
}

std::string retryCommand(const Args& a, const std::vector<std::string>& devices) {
    std::vector<std::string> w{a.program.empty() ? "ulx_cpc" : a.program, a.command};
    for (const auto& g : a.given) {
        if (g.name.empty() && g.value) w.push_back(*g.value);
    }
    for (const auto& d : devices) w.insert(w.end(), {"-d", d});
    // What was left at its default needs no saying. The key stays out of the output (logs of
    // CI runs keep it): a place for it, unquoted.
    size_t key_at = 0;
    for (const auto& g : a.given) {
        if (g.name.empty() || g.relay == Relay::Nowhere || g.is_default) continue;
        w.push_back(g.name);
        if (!g.value) continue;
        const bool key = g.name == "-k" || g.name == "--key";
        // The index the placeholder is about to get. 0 can stand for "no key" because w[0] is the
        // program.
        if (key) key_at = w.size();
        w.push_back(key ? "<KEY>" : *g.value);
    }
    std::string text;
    for (size_t i = 0; i < w.size(); ++i) {
        // Quoting would hide that <KEY> is to be replaced, so that one word goes in as it is.
        text += (text.empty() ? "" : " ") + (i == key_at && key_at > 0 ? w[i] : shellQuote(w[i]));
        crypto::cleanse(w[i]);
    }
    return text;
}

int runManyBoards(const Args& args) {
    Runner runner(args);
    return runner.run();
}

}  // namespace ulx::app
