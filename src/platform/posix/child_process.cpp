/*
 * Runs child programs with their output on pipes and lets the parent follow them. startChild hands
 * back the pid and the read ends of stdout and stderr; waitReadable tells which descriptors have
 * something, readSome drains one until it reports End, and reapChild collects how the child ended.
 * Each child leads its own process group, which signalGroup relies on. Once startChild has
 * succeeded, nothing here closes the two read ends.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "platform/files.h"

extern char** environ;

namespace ulx::platform {
namespace {

// An exit with code 3 gives exited, status 3 and signal 0; a death by SIGKILL gives exited false,
// status 0 and signal 9.
ChildEnd endOf(int ws) {
    ChildEnd end;
    end.exited = WIFEXITED(ws);
    end.status = end.exited ? WEXITSTATUS(ws) : 0;
    end.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    return end;
}

// The read end of a pipe holding the secret and a line end, above the descriptor the child
// gets it on (so that dup2 really copies it); -1 when no pipe could be made.
int secretPipe(const std::string& secret, int child_fd) {
    int kp[2];
    if (::pipe2(kp, O_CLOEXEC) != 0) return -1;
    std::string line = secret + "\n";
    writeAll(kp[1], line);  // far below a pipe's capacity
    crypto::cleanse(line);
    ::close(kp[1]);
    // For child_fd 3 this yields 4 or higher. dup2 onto the same number would leave close-on-exec
    // set, and the descriptor would be gone after exec.
    const int fd = ::fcntl(kp[0], F_DUPFD_CLOEXEC, child_fd + 1);
    ::close(kp[0]);
    return fd;
}

}  // namespace

std::optional<Child> startChild(const ChildStart& start, std::string& why) {
    why.clear();
    int out[2], err[2];
    // With close-on-exec on every end, the child keeps only the copies dup2 makes, which do not
    // carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::nullopt;
    }
    int key_read = -1;
    if (!start.secret.empty()) {
        key_read = secretPipe(start.secret, start.secret_fd);
        if (key_read < 0) {
            for (const int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
            return std::nullopt;
        }
    }

    // argv needs writable strings and points into these copies, so neither may change before
    // posix_spawn returns.
    std::string program = start.program;
    std::vector<std::string> words = start.arguments;
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // Placed last: if out[1] or err[1] happens to sit on secret_fd, it has already been copied to
    // its place when this overwrites it.
    if (key_read >= 0) posix_spawn_file_actions_adddup2(&actions, key_read, start.secret_fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Blocked and ignored signals survive exec, so without the empty mask and these defaults the
    // child would inherit the parent's choices, such as an ignored SIGPIPE.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);  // its own group: a terminal's Ctrl+C comes through us
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    // From here on the parent must drop its write ends: while it held one, readSome would never
    // see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (key_read >= 0) ::close(key_read);
    for (auto& w : words) crypto::cleanse(w);
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        why = std::strerror(rc);
        return std::nullopt;
    }
    Child child;
    child.pid = pid;
    child.out_fd = out[0];
    child.err_fd = err[0];
    return child;
}

// The child's pid is also its group's id, so the negative number reaches its descendants in that
// group too. A pid of 0 would signal this program's own group, hence the check.
void signalGroup(ProcessId pid, int signal) {
    if (pid > 0) ::kill(-pid, signal);
}

// Without wait, an empty result means that nothing was reaped, usually because the child still
// runs.
std::optional<ChildEnd> reapChild(ProcessId pid, bool wait) {
    int ws = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &ws, wait ? 0 : WNOHANG);
        if (r == pid) return endOf(ws);
        if (r < 0 && errno == EINTR && wait) continue;
        if (r < 0 && wait) return endOf(0);  // already gone: nothing more to wait for
        return std::nullopt;
    }
}

ReadOutcome readSome(int fd, std::string& into) {
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return ReadOutcome::Nothing;
    // A read error other than an interruption or an empty non-blocking pipe counts as the end too.
    if (n <= 0) return ReadOutcome::End;
    into.append(chunk, static_cast<size_t>(n));
    return ReadOutcome::Data;
}

std::vector<bool> waitReadable(const std::vector<int>& fds, int timeout_ms) {
    std::vector<pollfd> polled;
    for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
    const int rc = ::poll(polled.data(), polled.size(), timeout_ms);
    std::vector<bool> ready(fds.size(), false);
    // An interrupted wait looks like a timeout, with nothing ready; an empty vector stands for a
    // real poll failure.
    if (rc < 0) return errno == EINTR ? std::vector<bool>(fds.size(), false) : std::vector<bool>();
    // Any event counts, also a hang-up without data, so that the caller goes on to read and finds
    // the end.
    for (size_t i = 0; i < polled.size(); ++i) ready[i] = polled[i].revents != 0;
    return ready;
}

}  // namespace ulx::platform
