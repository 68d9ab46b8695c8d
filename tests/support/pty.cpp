/*
 * Gives a test both ends of a pseudo-terminal: the program under test opens the slave by its path,
 * and the test talks to it through the master. The pair also holds the slave open itself, so the
 * master sees no hangup until closeSlave has been called and the program has closed the device
 * too.
 */
#include "support/pty.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace ulx::testing {

PtyPair::PtyPair() {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("pty");
    path_ = name;
    // Left as the kernel makes it (canonical, echo, line-end translation), as a freshly
    // plugged adapter is: the program under test must set the line up itself.
}

PtyPair::~PtyPair() {
    closeMaster();
    closeSlave();
}

void PtyPair::closeSlave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
}

void PtyPair::closeMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

bool PtyPair::send(const std::vector<uint8_t>& bytes) {
    // One write with no retry: a partial write counts as failure, though some bytes have gone out.
    return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::optional<uint8_t> PtyPair::byte(double timeout_s) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return std::nullopt;
    uint8_t b;
    if (read(master_, &b, 1) != 1) return std::nullopt;
    return b;
}

// The time limit applies to each wait, not to the whole call. On a timeout the bytes received so
// far are returned.
std::vector<uint8_t> PtyPair::receive(size_t n, double timeout_s) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0 || !(p.revents & POLLIN)) break;
        uint8_t buf[256];
        // Reads no more than is still wanted, leaving later bytes for the next call.
        const ssize_t k = read(master_, buf, std::min(sizeof buf, n - out.size()));
        if (k <= 0) break;
        out.insert(out.end(), buf, buf + k);
    }
    return out;
}

// Call closeSlave first, and only after the program has opened the device, or the hangup shows too
// early.
bool PtyPair::deviceClosed(double timeout_s) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Sleeps here because unread input would make a waiting poll return at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace ulx::testing
