#include "app/many/many_boards.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "app/many/board_events.h"
#include "app/many/board_list.h"
#include "app/flows.h"
#include "app/many/many_boards_view.h"
#include "base/crypto.h"
#include "base/timing.h"
#include "console/ulx_aux.h"

extern char** environ;

namespace ulx::app {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

constexpr int kKeyFd = 3;             // where a child finds its key
constexpr size_t kMaxLine = 4 << 20;  // a longer line from a child is cut
constexpr double kRedrawS = 0.1;      // terminal view: at most ten drawings a second
constexpr double kKillGraceS = 10;    // after an interruption, then SIGKILL
constexpr int kSecondInterrupt = 130;

const Args kDefaults;

bool imageCommand(const std::string& command) {
    return command == "update" || command == "se" || command == "bootloader";
}

// One board and its child run.
struct BoardRun {
    std::string device;
    std::string key;  // wiped with the record
    BoardStatus status;
    BoardResult result = BoardResult::NotStarted;
    bool started = false;
    bool finished = false;
    bool signalled = false;  // we forwarded an interruption to it
    bool reaped = false;
    pid_t pid = -1;
    int wait_status = 0;
    int out_fd = -1;
    int err_fd = -1;
    std::string out_buf;
    std::string err_buf;
    std::string last_err_line;
    bool result_seen = false;
    Clock::time_point start;
    double seconds = 0;
    ~BoardRun() { crypto::cleanse(key); }
};

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Leaves of a report object as "path: value" texts.
void flatten(const json& value, const std::string& path, std::vector<std::string>& out) {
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

    const Args& args_;
    std::string exe_;
    std::vector<std::unique_ptr<BoardRun>> boards_;
    std::optional<KeysFile> keys_;
    int signal_fd_ = -1;
    bool json_ = false;
    std::unique_ptr<TerminalView> view_;
    size_t device_width_ = 0;
    Clock::time_point last_draw_{};
    Clock::time_point run_start_ = Clock::now();
    int interrupts_ = 0;
    Clock::time_point interrupted_at_{};
    bool killed_ = false;
};

bool Runner::setUp(std::string& why) {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        why = std::string("cannot find this program: ") + std::strerror(errno);
        return false;
    }
    exe_.assign(path, static_cast<size_t>(n));
    if (!args_.keys_file.empty()) {
        keys_ = KeysFile::load(args_.keys_file, why);
        if (!keys_) return false;
    }
    for (const auto& device : args_.devices) {
        auto b = std::make_unique<BoardRun>();
        b->device = device;
        if (keys_) b->key = keys_->keyOf(device);
        if (b->key.empty()) b->key = args_.key;
        device_width_ = std::max(device_width_, printableText(device).size());
        boards_.push_back(std::move(b));
    }
    device_width_ = std::min<size_t>(device_width_, 40);
    json_ = args_.json;
    if (!json_ && ::isatty(STDOUT_FILENO)) view_ = std::make_unique<TerminalView>(STDOUT_FILENO);

    // Signals come through the loop; children start with the default dispositions.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) {
        why = std::string("signalfd: ") + std::strerror(errno);
        return false;
    }
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

bool Runner::spawn(BoardRun& b) {
    const bool with_key = !b.key.empty();
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    int key_read = -1;
    if (with_key) {
        int kp[2];
        if (::pipe2(kp, O_CLOEXEC) == 0) {
            writeAll(kp[1], b.key + "\n");  // far below a pipe's capacity
            ::close(kp[1]);
            // Above the descriptor the child gets, so that dup2 really copies it.
            key_read = ::fcntl(kp[0], F_DUPFD_CLOEXEC, kKeyFd + 1);
            ::close(kp[0]);
        }
    }

    std::vector<std::string> words = childArguments(args_, b.device, key_read >= 0);
    std::vector<char*> argv;
    argv.push_back(exe_.data());
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (key_read >= 0) posix_spawn_file_actions_adddup2(&actions, key_read, kKeyFd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);  // its own group: a terminal's Ctrl+C comes through us
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawn(&b.pid, exe_.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (key_read >= 0) ::close(key_read);
    for (auto& w : words) crypto::cleanse(w);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        b.status.error = std::string("cannot start: ") + std::strerror(rc);
        return false;
    }
    b.out_fd = out[0];
    b.err_fd = err[0];
    return true;
}

size_t Runner::running() const {
    size_t n = 0;
    for (const auto& b : boards_) n += b->started && !b->finished;
    return n;
}

void Runner::startMore() {
    if (interrupts_ > 0) return;
    const size_t jobs = args_.jobs > 0 ? static_cast<size_t>(args_.jobs) : boards_.size();
    size_t now_running = running();
    for (auto& b : boards_) {
        if (now_running >= jobs) break;
        if (b->started) continue;
        b->started = true;
        b->start = Clock::now();
        b->result = BoardResult::Running;
        if (!spawn(*b)) {
            b->reaped = true;
            b->wait_status = kExitFailure << 8;
            finish(*b);
            continue;
        }
        ++now_running;
    }
}

void Runner::emit(const std::string& text) {
    if (view_) {
        view_->printAbove(STDOUT_FILENO, text);
    } else {
        writeAll(STDOUT_FILENO, text);
    }
}

void Runner::emitErr(const std::string& text) {
    if (view_) {
        view_->printAbove(STDERR_FILENO, text);
    } else {
        writeAll(STDERR_FILENO, text);
    }
}

void Runner::onOutLine(BoardRun& b, std::string& line) {
    json event;
    const double now = secondsSince(run_start_);
    const EventKind kind = applyEventLine(b.status, line, now, &event);
    const std::string who = printableText(b.device) + ": ";
    if (kind == EventKind::None) return;  // not an event: kept for an info report
    if (kind == EventKind::Result) b.result_seen = true;
    if (kind == EventKind::BindingKey && keys_ && !b.status.new_key.empty()) {
        std::string why;
        if (keys_->store(b.device, b.status.new_key, why)) {
            if (!json_)
                emit(who + "new binding key written to " + printableText(keys_->path()) + "\n");
        } else {
            emitErr(who + "cannot write the new binding key: " + printableText(why) + "\n");
        }
        if (json_) emit(line + "\n");
        crypto::cleanse(line);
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
            if (!view_) emit(who + text + "\n");
            break;
        }
        case EventKind::BindingKey:
            emit(who + "BINDING KEY: " + printableText(b.status.new_key) + "\n");
            break;
        case EventKind::Version: {
            auto text = [&](const char* key, const char* otherwise) {
                const auto it = event.find(key);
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
            break;
    }
}

void Runner::onErrLine(BoardRun& b, const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    b.last_err_line = line;
    emitErr(printableText(b.device) + ": " + printableText(line) + "\n");
}

void Runner::readFrom(BoardRun& b, bool err) {
    int& fd = err ? b.err_fd : b.out_fd;
    std::string& buf = err ? b.err_buf : b.out_buf;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0) buf.append(chunk, static_cast<size_t>(n));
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
    buf.erase(0, start);
    if (buf.size() > kMaxLine) buf.clear();
    if (n <= 0) {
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
        closeFd(fd);
    }
}

void Runner::reap() {
    for (auto& b : boards_) {
        if (!b->started || b->reaped || b->pid <= 0) continue;
        int ws = 0;
        const pid_t r = ::waitpid(b->pid, &ws, WNOHANG);
        if (r == b->pid) {
            b->reaped = true;
            b->wait_status = ws;
            b->seconds = secondsSince(b->start);
        }
    }
}

void Runner::finish(BoardRun& b) {
    b.finished = true;
    if (b.seconds == 0) b.seconds = secondsSince(b.start);
    const int ws = b.wait_status;
    const bool exited_ok = WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
    // info with one device prints its report as one object, not as events.
    if (b.status.report.is_null() && !b.status.other.empty()) {
        json report = json::parse(b.status.other, nullptr, false);
        if (!report.is_discarded() && report.is_object()) {
            b.status.report = report;
            if (json_) {
                json event;
                event["device"] = b.device;
                event["event"] = "report";
                event["report"] = std::move(report);
                emit(event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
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
    if (exited_ok && b.status.result_status.value_or(0) == 0) {
        b.result = BoardResult::Ok;
    } else {
        b.result = b.signalled ? BoardResult::Interrupted : BoardResult::Failed;
        if (b.status.error.empty()) {
            if (b.signalled) {
                b.status.error = "interrupted";
            } else if (WIFSIGNALED(ws)) {
                b.status.error = std::string("ended by signal ") + std::to_string(WTERMSIG(ws));
            } else if (!b.last_err_line.empty()) {
                b.status.error = b.last_err_line;
            } else if (WIFEXITED(ws)) {
                b.status.error = "ended with status " + std::to_string(WEXITSTATUS(ws));
            }
        }
    }
    const int status = b.result == BoardResult::Ok ? 0 : kExitFailure;
    if (json_ && !b.result_seen) {
        json event;
        event["device"] = b.device;
        event["event"] = "result";
        event["status"] = status;
        event["seconds"] = std::round(b.seconds * 10) / 10;
        if (status != 0) event["error"] = b.status.error;
        emit(event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    } else if (!json_ && !view_) {
        std::string text = printableText(b.device) + ": " + resultText(b.result);
        if (status != 0 && !b.status.error.empty()) text += ": " + printableText(b.status.error);
        emit(text + "\n");
    }
    redraw(true);
}

void Runner::interrupt(int sig) {
    ++interrupts_;
    if (interrupts_ == 1) {
        interrupted_at_ = Clock::now();
        // Each board stops as its own run would on this signal.
        for (auto& b : boards_) {
            if (b->started && !b->reaped && b->pid > 0) {
                b->signalled = true;
                ::kill(-b->pid, sig);
            }
        }
        return;
    }
    killAll();
}

void Runner::killAll() {
    killed_ = true;
    for (auto& b : boards_) {
        if (b->started && !b->reaped && b->pid > 0) {
            b->signalled = true;
            ::kill(-b->pid, SIGKILL);
        }
    }
    for (auto& b : boards_) {
        if (!b->started || b->reaped || b->pid <= 0) continue;
        int ws = 0;
        while (::waitpid(b->pid, &ws, 0) < 0 && errno == EINTR) {
        }
        b->reaped = true;
        b->wait_status = ws;
        b->seconds = secondsSince(b->start);
    }
}

void Runner::redraw(bool force) {
    if (!view_) return;
    if (!force && secondsSince(last_draw_) < kRedrawS) return;
    last_draw_ = Clock::now();
    const size_t width = terminalWidth(STDOUT_FILENO) - 1;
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
        json event;
        event["event"] = "summary";
        event["ok"] = ok;
        event["failed"] = failed.size();
        event["failed_devices"] = failed;
        emit(event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    } else {
        if (view_) {
            redraw(true);
            view_->finish(true);
        }
        writeAll(STDOUT_FILENO,
                 "\n" + summaryText(rows, imageCommand(args_.command),
                                    failed.empty() ? "" : retryCommand(args_, failed)));
    }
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
        bool pending = false;
        for (const auto& b : boards_) {
            if (b->started && !b->finished) pending = true;
        }
        if (!pending) break;

        std::vector<pollfd> fds;
        std::vector<std::pair<BoardRun*, bool>> owners;
        fds.push_back({signal_fd_, POLLIN, 0});
        owners.emplace_back(nullptr, false);
        for (auto& b : boards_) {
            if (b->out_fd >= 0) {
                fds.push_back({b->out_fd, POLLIN, 0});
                owners.emplace_back(b.get(), false);
            }
            if (b->err_fd >= 0) {
                fds.push_back({b->err_fd, POLLIN, 0});
                owners.emplace_back(b.get(), true);
            }
        }
        int timeout_ms = view_ ? static_cast<int>(kRedrawS * 1000) : 1000;
        const int rc = ::poll(fds.data(), fds.size(), timeout_ms);
        if (rc < 0 && errno != EINTR) break;
        if (rc > 0) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                if (owners[i].first == nullptr) {
                    signalfd_siginfo info{};
                    while (::read(signal_fd_, &info, sizeof info) == sizeof info) {
                        if (info.ssi_signo == SIGCHLD) continue;
                        interrupt(static_cast<int>(info.ssi_signo));
                    }
                    continue;
                }
                readFrom(*owners[i].first, owners[i].second);
            }
        }
        reap();
        for (auto& b : boards_) {
            if (b->started && !b->finished && b->reaped && b->out_fd < 0 && b->err_fd < 0) {
                finish(*b);
            }
        }
        if (interrupts_ == 1 && !killed_ && secondsSince(interrupted_at_) > kKillGraceS) {
            killAll();
        }
        if (killed_) {
            // Their output is not waited for any longer.
            for (auto& b : boards_) {
                if (b->started && !b->finished) {
                    closeFd(b->out_fd);
                    closeFd(b->err_fd);
                    finish(*b);
                }
            }
        }
        startMore();
        redraw(false);
    }
    for (auto& b : boards_) {
        if (!b->started) {
            b->result = BoardResult::NotStarted;
            b->status.error = "not started";
        }
    }
    return summary();
}

}  // namespace

std::vector<std::string> childArguments(const Args& a, const std::string& device, bool key_on_fd) {
    std::vector<std::string> w{a.command};
    if (imageCommand(a.command)) w.push_back(a.filename);
    if (a.command == "uart") w.push_back(std::to_string(a.new_));
    // -b auto: each board's speed is found by its own run.
    w.insert(w.end(),
             {"--events", "-d", device, "-b", a.baud_auto ? "auto" : std::to_string(a.baudrate)});
    if (a.command == "update" || a.command == "se") {
        w.insert(w.end(), {"--chunk", std::to_string(a.chunk)});
    }
    if (a.command == "radiotest") {
        w.insert(w.end(), {"-m", a.mode, "--freq", a.freq, "-c", std::to_string(a.channel), "-p",
                           std::to_string(a.power), "-t", std::to_string(a.timeout)});
    }
    if (a.link != "cpc") w.insert(w.end(), {"--link", a.link});
    w.insert(w.end(), {"--debug", a.debug, "--debug_format", a.debug_format});
    if (!a.debug_filename.empty()) w.insert(w.end(), {"--debug_filename", a.debug_filename});
    if (key_on_fd) w.insert(w.end(), {"--key-fd", std::to_string(kKeyFd)});
    if (!a.bridge_token_file.empty())
        w.insert(w.end(), {"--bridge-token-file", a.bridge_token_file});
    if (!a.bridge_ca.empty()) w.insert(w.end(), {"--bridge-ca", a.bridge_ca});
    return w;
}

std::string retryCommand(const Args& a, const std::vector<std::string>& devices) {
    std::vector<std::string> w{a.program.empty() ? "ulx_cpc" : a.program, a.command};
    if (imageCommand(a.command)) w.push_back(a.filename);
    if (a.command == "uart") w.push_back(std::to_string(a.new_));
    for (const auto& d : devices) w.insert(w.end(), {"-d", d});
    if (a.baud_auto) {
        w.insert(w.end(), {"-b", "auto"});
    } else if (a.baudrate != kDefaults.baudrate) {
        w.insert(w.end(), {"-b", std::to_string(a.baudrate)});
    }
    if (a.chunk != kDefaults.chunk) w.insert(w.end(), {"--chunk", std::to_string(a.chunk)});
    if (a.command == "radiotest") {
        if (a.mode != kDefaults.mode) w.insert(w.end(), {"-m", a.mode});
        if (a.freq != kDefaults.freq) w.insert(w.end(), {"--freq", a.freq});
        if (a.channel != kDefaults.channel) w.insert(w.end(), {"-c", std::to_string(a.channel)});
        if (a.power != kDefaults.power) w.insert(w.end(), {"-p", std::to_string(a.power)});
        if (a.timeout != kDefaults.timeout) w.insert(w.end(), {"-t", std::to_string(a.timeout)});
    }
    if (!a.key.empty()) w.insert(w.end(), {"-k", a.key});
    if (!a.keys_file.empty()) w.insert(w.end(), {"--keys", a.keys_file});
    if (a.jobs > 0) w.insert(w.end(), {"--jobs", std::to_string(a.jobs)});
    if (a.json) w.push_back("--json");
    if (a.debug != kDefaults.debug) w.insert(w.end(), {"--debug", a.debug});
    if (!a.debug_filename.empty()) w.insert(w.end(), {"--debug_filename", a.debug_filename});
    if (a.debug_format != kDefaults.debug_format)
        w.insert(w.end(), {"--debug_format", a.debug_format});
    if (!a.bridge_token_file.empty())
        w.insert(w.end(), {"--bridge-token-file", a.bridge_token_file});
    if (!a.bridge_ca.empty()) w.insert(w.end(), {"--bridge-ca", a.bridge_ca});
    std::string text;
    for (auto& word : w) {
        text += (text.empty() ? "" : " ") + shellQuote(word);
        crypto::cleanse(word);
    }
    return text;
}

int runManyBoards(const Args& args) {
    Runner runner(args);
    return runner.run();
}

}  // namespace ulx::app
