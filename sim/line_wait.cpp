/*
 * Wraps one ppoll() in flags and then acts on them. waitOnLine sorts what woke it into a Woken;
 * takeLineInput turns that into bytes for a callback or a verdict that the line is gone, and
 * takeStopRequests empties the pipe that the requests flag reports. No state is kept between the
 * calls.
 */
#include "line_wait.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace sim {

std::optional<Woken> waitOnLine(const Pty& pty, int stop_fd,
                                std::optional<std::chrono::steady_clock::time_point> wake) {
    timespec ts{};
    if (wake) {
        // A deadline already past becomes a zero timeout, which polls once without sleeping; a
        // negative timespec would make ppoll fail. 1.5 s ahead splits into 1 s and 500,000,000 ns.
        const auto ns = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(
                   *wake - std::chrono::steady_clock::now())
                   .count());
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    pollfd fds[3] = {{pty.masterFd(), POLLIN, 0}, {stop_fd, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t nfds = 2;
    if (pty.watchFd() >= 0) {
        fds[2].fd = pty.watchFd();
        nfds = 3;
    }
    Woken w;
    if (::ppoll(fds, nfds, wake ? &ts : nullptr, nullptr) < 0) {
        if (errno == EINTR) return w;
        return std::nullopt;
    }
    w.requests = fds[1].revents != 0;
    w.open_close = nfds == 3 && fds[2].revents != 0;
    w.input = (fds[0].revents & POLLIN) != 0;
    // Input wins over a hang-up, so bytes still buffered are read before the line is reported
    // closed.
    w.hangup = !w.input && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    return w;
}

bool takeStopRequests(int stop_fd, char stats_request, const std::function<void()>& on_stats) {
    char requests[16];
    // At most 16 requests are taken per call; any others keep the pipe readable for the next wait.
    // A failed read gives -1, so the loop is skipped and the answer is false.
    const ssize_t got = ::read(stop_fd, requests, sizeof requests);
    bool stop = false;
    for (ssize_t i = 0; i < got; ++i) {
        if (requests[i] == stats_request) {
            on_stats();
        } else {
            stop = true;
        }
    }
    return stop;
}

bool takeLineInput(const Woken& woken, Pty& pty, Trace& trace, uint8_t* buf, size_t size,
                   const std::function<void(const uint8_t*, size_t)>& receive) {
    if (woken.input) {
        const long n = pty.read(buf, size);
        if (n < 0) {
            trace.line(std::string("-- line failed: ") + std::strerror(errno));
            return false;
        }
        if (n > 0) receive(buf, static_cast<size_t>(n));
    } else if (woken.hangup) {
        trace.line("-- line closed");
        return false;
    }
    return true;
}

}  // namespace sim
