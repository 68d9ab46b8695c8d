/*
 * Starts programs with posix_spawn, collects what they print and reaps them. Both run, which
 * blocks until the program ends, and Background, which reads only when asked, go through
 * spawnProgram; Simulator is a Background whose first output line names its device. When a Windows
 * tool is configured, toolCommand rewrites the command and its device names on the way in, and
 * fromToolNames turns the output back. The two directions share g_linked, so a COM name is
 * translated back only after linkedCom has made its link.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ulx::testing {
namespace {

// The result points into v, which must outlive it and stay unchanged. The closing null is how
// posix_spawn finds the end of the list.
std::vector<char*> cstrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& x : extra) {
        // The key keeps its '=', so "TZ=UTC" replaces "TZ=..." but leaves "TZDIR=..." alone. Each
        // entry must have the form NAME=value. Where extra names a variable twice, the later entry
        // wins.
        const std::string key = x.substr(0, x.find('=') + 1);
        for (auto it = env.begin(); it != env.end();) {
            it = it->rfind(key, 0) == 0 ? env.erase(it) : it + 1;
        }
        env.push_back(x);
    }
    return env;
}

using Clock = std::chrono::steady_clock;

const char* windowsToolPath() {
    // A variable set to nothing counts as unset.
    const char* tool = std::getenv("ULX_TEST_WINDOWS_TOOL");
    return tool && *tool ? tool : nullptr;
}

// The COM numbers linked by this test program, each to /dev/pts/(number - 1).
std::mutex g_com_mutex;
std::set<unsigned> g_linked;

// Links COM<N+1> in the Wine prefix to /dev/pts/N (again: a number is handed out anew after a
// pseudo-terminal closes, and another test program may have linked it to the old one).
std::string linkedCom(unsigned pts) {
    const char* prefix = std::getenv("WINEPREFIX");
    if (!prefix) throw std::runtime_error("ULX_TEST_WINDOWS_TOOL needs WINEPREFIX");
    const unsigned com = pts + 1;
    const std::string link = std::string(prefix) + "/dosdevices/com" + std::to_string(com);
    const std::string target = "/dev/pts/" + std::to_string(pts);
    const std::string temp = link + ".new" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    // symlink cannot replace an existing name, so the link is made under a temporary name and
    // renamed over the old one; the COM name is never missing in between. The process id keeps two
    // test programs off each other's temporary file.
    if (::symlink(target.c_str(), temp.c_str()) != 0 || ::rename(temp.c_str(), link.c_str()) != 0)
        throw std::runtime_error("cannot link " + link + ": " + std::strerror(errno));
    std::lock_guard<std::mutex> lock(g_com_mutex);
    g_linked.insert(com);
    return "COM" + std::to_string(com);
}

// Each search resumes behind the previous match, so text returned by the callback is not searched
// again. The pattern must not match an empty string, or the loop would stay where it is.
std::string replaced(const std::string& text, const std::regex& pattern,
                     const std::function<std::string(const std::smatch&)>& with) {
    std::string out;
    auto begin = text.cbegin();
    for (std::smatch m; std::regex_search(begin, text.cend(), m, pattern);
         begin = m.suffix().first) {
        out.append(begin, m[0].first);
        out += with(m);
    }
    out.append(begin, text.cend());
    return out;
}

// The digit in the lookahead stops the match from backing off: without it "/dev/pts/12@host" would
// match as "/dev/pts/1", since the character after that is 2 and not '@'.
std::string toWindowsNames(const std::string& arg) {
    // Not a device of a bridge (device@host): that name is the bridge's, on Linux.
    static const std::regex pts("/dev/pts/([0-9]+)(?![0-9@])");
    return replaced(arg, pts, [](const std::smatch& m) {
        return linkedCom(static_cast<unsigned>(std::stoul(m[1].str())));
    });
}

// The tool's own command: the Windows program under Wine for the Linux one. Wine starts
// without address randomisation (setarch -R execs it, the process id stays): a randomised
// layout now and then takes the address Wine must map its shared data at, and the program
// then never starts ("failed to map the shared user data", status 1, nothing printed).
std::vector<std::string> toolCommand(const std::vector<std::string>& argv) {
    const char* exe = windowsToolPath();
    // Only the exact path from binPath is replaced; the simulator and other helpers keep running
    // as Linux programs.
    if (!exe || argv.empty() || argv[0] != binPath("ulx_cpc")) return argv;
    const char* wine = std::getenv("ULX_TEST_WINE");
    std::vector<std::string> out{"/usr/bin/setarch", "-R",
                                 wine && *wine ? wine : "/usr/lib/wine/wine64", exe};
    for (size_t i = 1; i < argv.size(); ++i) out.push_back(toWindowsNames(argv[i]));
    return out;
}

// Goes negative once the deadline has passed, and less than a millisecond left counts as 0.
// Callers must test for that before calling poll, where a negative timeout means to wait without
// limit.
int msLeft(Clock::time_point deadline) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
}

// Starts argv[0] with standard input from /dev/null and standard output on a pipe (*out_fd);
// standard error goes to a second pipe when err_fd is given, else it is appended to err_file,
// else shared with this process. Returns the process id, or -1 with the reason in `error`.
pid_t spawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int* out_fd, int* err_fd, const std::string& err_file, std::string& error) {
    int outp[2], errp[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of this child and of others spawned meanwhile from
    // another thread. A stray copy of a write end would hold back the end of output. The dup2
    // copies on descriptors 1 and 2 do not carry the flag, so they survive the exec.
    if (pipe2(outp, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (err_fd && pipe2(errp, O_CLOEXEC) != 0) {
        close(outp[0]);
        close(outp[1]);
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    if (err_fd)
        posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
    else if (!err_file.empty())
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::vector<std::string> command = toolCommand(argv);
    auto args = cstrings(command);
    auto envp = cstrings(env);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, command[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its own write ends, or a read would never report the end of output
    // after the child has gone.
    close(outp[1]);
    if (err_fd) close(errp[1]);
    if (rc != 0) {
        close(outp[0]);
        if (err_fd) close(errp[0]);
        // posix_spawn returns the error number itself and does not report through errno.
        error = std::strerror(rc);
        return -1;
    }
    *out_fd = outp[0];
    if (err_fd) *err_fd = errp[0];
    return pid;
}

// An exit with 3 gives 3; death by SIGKILL (9) gives 137, as a shell would show it.
int exitStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

std::string binPath(const std::string& name) { return std::string(ULX_BIN_DIR) + "/" + name; }

bool windowsTool() { return windowsToolPath() != nullptr; }

std::string toolDeviceName(const std::string& device) {
    return windowsTool() ? toWindowsNames(device) : device;
}

std::string fromToolNames(const std::string& text) {
    if (!windowsTool()) return text;
    // Wine hands a program an absolute Linux path among its arguments as a path on drive Z:
    // ("Z:\\tmp\\x", escaped as "Z:\\x5Ctmp\\x5Cx" where the tool shows names).
    // (In JSON text each of those backslashes is doubled.)
    static const std::regex drive_z(R"re(Z:((?:(?:\\\\x5C|\\x5C|\\\\|\\)[^\\\s:"']+)+))re");
    // The longer forms stand first because the first alternative that fits is taken. With a lone
    // backslash first, "Z:\x5Ctmp" would become "/x5Ctmp" and not "/tmp".
    static const std::regex separator(R"re(\\\\x5C|\\x5C|\\\\|\\)re");
    const std::string unix_paths = replaced(text, drive_z, [](const std::smatch& m) {
        return std::regex_replace(m[1].str(), separator, "/");
    });
    static const std::regex com("\\bCOM([0-9]+)\\b");
    return replaced(unix_paths, com, [](const std::smatch& m) {
        const unsigned n = static_cast<unsigned>(std::stoul(m[1].str()));
        std::lock_guard<std::mutex> lock(g_com_mutex);
        // With COM5 linked, "COM5" becomes "/dev/pts/4"; a number this program has not linked
        // stays as printed.
        return g_linked.count(n) ? "/dev/pts/" + std::to_string(n - 1) : m[0].str();
    });
}

std::string sourcePath(const std::string& relative) {
    return std::string(ULX_SOURCE_DIR) + "/" + relative;
}

// Both pipes are polled together, since a program that fills one while only the other is read
// would block for good. A failed start leaves status at -1 with the reason in err.
RunResult run(const std::vector<std::string>& argv, double timeout_s,
              const std::vector<std::string>& extra_env) {
    RunResult r;
    int out_fd = -1, err_fd = -1;
    std::string error;
    const pid_t pid = spawnProgram(argv, environment(extra_env), &out_fd, &err_fd, "", error);
    if (pid < 0) {
        r.err = "spawn failed: " + error;
        return r;
    }
    const auto deadline = after(timeout_s);
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
        const int left = msLeft(deadline);
        if (left <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // A timeout or an interrupted poll goes back to the deadline test, which alone decides
        // when to give up.
        if (poll(fds, 2, left) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hangup can arrive without POLLIN, so it too must lead to a read, whose 0 closes
            // the descriptor.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the remaining pipe can be waited for alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = exitStatus(st);
    // Translated only once all is read, so a name split between two reads is whole.
    r.out = fromToolNames(r.out);
    r.err = fromToolNames(r.err);
    return r;
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/ulx-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}

Background::Background(const std::vector<std::string>& argv, const std::string& err_file) {
    std::string error;
    pid_ = spawnProgram(argv, environment({}), &out_fd_, nullptr, err_file, error);
    // The destructor does not run after a throw here; spawnProgram has already closed the pipe on
    // this path.
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0] + ": " + error);
}

Background::~Background() {
    // pid_ is -1 once the process has been reaped, so an id that the system may have reused is not
    // signalled.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    closeOutput();
}

// False stands for time up, end of output, a failed read or a closed descriptor alike; callers
// cannot tell them apart.
bool Background::readSome(int timeout_ms) {
    if (out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    raw_out_.append(buf, static_cast<size_t>(n));
    // The whole raw text is translated anew, because a name may arrive in pieces, such as "CO" and
    // then "M5".
    out_ = fromToolNames(raw_out_);
    return true;
}

bool Background::readUntil(const std::string& text, double timeout_s) {
    const auto deadline = after(timeout_s);
    // Searches everything read since the start, so text that came earlier succeeds at once, even
    // with no time left.
    while (out_.find(text) == std::string::npos) {
        const int left = msLeft(deadline);
        if (left <= 0 || !readSome(left)) return false;
    }
    return true;
}

void Background::closeOutput() {
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
}

void Background::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

int Background::wait(double timeout_s) {
    if (pid_ <= 0) return -1;
    const auto deadline = after(timeout_s);
    // The output is drained before reaping: a process blocked on a full pipe would never exit. If
    // output was closed earlier, this step is skipped.
    while (out_fd_ >= 0) {
        const int left = msLeft(deadline);
        if (left <= 0) return -1;
        if (!readSome(left)) break;
    }
    for (;;) {
        int st = 0;
        // waitpid has no timeout of its own, so it is asked every 10 ms without blocking. Once it
        // reaps, pid_ is cleared and a second wait returns -1.
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return exitStatus(st);
        }
        if (msLeft(deadline) <= 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Finding the process ended also reaps it and drops its exit status, so a later wait returns -1.
// Call wait first where the status matters.
bool Background::running() {
    if (pid_ <= 0) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void Background::stop(double grace_s) {
    if (pid_ <= 0) return;
    signal(SIGTERM);
    // Also reads the output during the grace period, so a process that is still printing can
    // finish. A result of -1 here means it has not been reaped.
    if (wait(grace_s) >= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

Simulator::Simulator(const std::vector<std::string>& options)
    : process_([&] {
          std::vector<std::string> argv{binPath("ulx_board_sim")};
          argv.insert(argv.end(), options.begin(), options.end());
          return argv;
      }()) {
    // First line: "PTY <path>".
    process_.readUntil("\n", 10);
    const std::string line = process_.out();
    process_.closeOutput();
    // The result of readUntil is not needed: time up and an early exit both leave a line without
    // its newline or prefix, and are caught here.
    if (line.rfind("PTY ", 0) != 0 || line.find('\n') == std::string::npos) {
        process_.stop();
        throw std::runtime_error("the simulator did not report its device: " + line);
    }
    // In "PTY /dev/pts/7\n" the newline is at 14, so 10 characters from position 4 are taken.
    device_ = line.substr(4, line.find('\n') - 4);
}

Simulator::~Simulator() { process_.stop(); }

RunResult runTool(const std::vector<std::string>& args, double timeout_s,
                  const std::vector<std::string>& env) {
    std::vector<std::string> argv{binPath("ulx_cpc")};
    argv.insert(argv.end(), args.begin(), args.end());
    // Comes before the caller's entries, so a TZ given in env overrides it.
    std::vector<std::string> e{"TZ=UTC"};
    e.insert(e.end(), env.begin(), env.end());
    return run(argv, timeout_s, e);
}

RunResult runInfo(const std::string& device, const std::vector<std::string>& extra,
                  const std::vector<std::string>& env) {
    std::vector<std::string> args{"info", "-d", device};
    args.insert(args.end(), extra.begin(), extra.end());
    return runTool(args, 60, env);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string writeFile(const std::string& path, const std::string& content, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the content is written before
    // the mode changes. chmod ignores the umask, so the mode is exact.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
}

std::string writeImageFile(const std::string& path, size_t size) {
    std::string bytes(size, '\0');
    // Values wrap at 256 (1, 14, 27, and 5 at index 20), so the content depends on the size alone.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + 1);
    return writeFile(path, bytes);
}

}  // namespace ulx::testing
