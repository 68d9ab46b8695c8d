#include "platform/interrupts.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace ulx::platform {
namespace {

constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP};

void (*g_last_words)() = nullptr;

// The catcher's state; one catcher at a time. With a bridged device the handler may run on the
// bridge worker's thread.
std::atomic<int> g_caught{0};
std::atomic<int> g_wake_write{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read and set from a signal handler");

// What a catcher replaced, to be put back.
struct sigaction g_old[3];
struct sigaction g_old_child;

std::atomic<int> g_stopping{0};

void endAndStop(int sig) {
    g_stopping.store(sig);
    if (g_last_words) g_last_words();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::atomic<void (*)()> g_second_words{nullptr};

void catchStop(int sig) {
    if (sig != SIGCHLD && g_caught.load() != 0) {
        if (void (*words)() = g_second_words.load()) {
            words();
            endAndStop(sig);
            return;
        }
    }
    if (sig != SIGCHLD) g_caught.store(sig);
    const int fd = g_wake_write.load();
    if (fd >= 0) {
        // A full pipe has woken its reader already; the count is in g_caught.
        const char byte = static_cast<char>(sig == SIGCHLD ? 0 : sig);
        const int saved = errno;
        const ssize_t n = ::write(fd, &byte, 1);
        (void)n;
        errno = saved;
    }
}

bool covers(StopCatcher::Stops stops, int sig) {
    return sig != SIGHUP || stops == StopCatcher::Stops::AndHangUp;
}

}  // namespace

void endProcessOnStop(void (*last_words)()) {
    g_last_words = last_words;
    struct sigaction sa {};
    sa.sa_handler = endAndStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (const int sig : kStops) ::sigaction(sig, &sa, nullptr);
}

int stoppingSignal() { return g_stopping.load(); }

int stopStatus(int signal) { return 128 + signal; }

int killSignal() { return SIGKILL; }

int interruptSignal() { return SIGINT; }

int terminateSignal() { return SIGTERM; }

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

StopCatcher::StopCatcher(Stops stops, bool wake_on_child_end)
    : child_(wake_on_child_end), stops_(stops) {
    g_caught.store(0);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_read_ = fds[0];
        g_wake_write.store(fds[1]);
    } else {
        error_ = errno;
    }
    struct sigaction sa {};
    sa.sa_handler = catchStop;
    sigemptyset(&sa.sa_mask);
    // The port retries a wait that a signal broke off: a stop does not end a read by itself,
    // the run looks at caught() between its waits.
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < 3; ++i) {
        if (covers(stops_, kStops[i])) ::sigaction(kStops[i], &sa, &g_old[i]);
    }
    if (child_) {
        sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        ::sigaction(SIGCHLD, &sa, &g_old_child);
    }
}

StopCatcher::~StopCatcher() {
    for (size_t i = 0; i < 3; ++i) {
        if (covers(stops_, kStops[i])) ::sigaction(kStops[i], &g_old[i], nullptr);
    }
    if (child_) ::sigaction(SIGCHLD, &g_old_child, nullptr);
    closeDescriptor(g_wake_write.exchange(-1));
    closeDescriptor(wake_read_);
}

bool StopCatcher::ready(std::string* why) const {
    if (wake_read_ >= 0) return true;
    if (why) *why = std::string("cannot watch for signals: ") + std::strerror(error_);
    return false;
}

int StopCatcher::caught() { return g_caught.load(); }

void StopCatcher::letSecondStopThrough(void (*words)()) { g_second_words.store(words); }

std::vector<int> StopCatcher::take() {
    std::vector<int> stops;
    char bytes[64];
    for (;;) {
        const ssize_t n = ::read(wake_read_, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] != 0) stops.push_back(static_cast<unsigned char>(bytes[i]));
        }
    }
    return stops;
}

}  // namespace ulx::platform
