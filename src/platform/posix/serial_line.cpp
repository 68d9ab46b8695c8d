/*
 * Opens, configures, reads, writes and closes a serial line on Linux. Opening goes from path to
 * descriptor, then through the terminal check, the device lock, the handover to the asio port, raw
 * mode with the requested settings, and low latency. Transfers bypass asio: they call read, write
 * and poll on the port's native descriptor, which is opened non-blocking, and report a byte count
 * with an optional error text. closeSerialLine gives up the device lock before the descriptor
 * goes.
 */
#include "platform/serial_line.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/printable_text.h"
#include "platform/common/line_setup.h"

namespace ulx {
namespace {

namespace asio = boost::asio;

// The line as a serial line: bytes in and out untouched, no echo, no line editing, no signals.
void makeRaw(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) throw std::system_error(errno, std::generic_category());
    tio.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    // CLOCAL ignores the modem status lines, so a missing carrier does not hang up the line; CREAD
    // enables the receiver.
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag |= IGNPAR;
    // Each read returns what has arrived; the waiting is the caller's.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        throw std::system_error(errno, std::generic_category());
}

// USB serial adapters with a latency timer hold each reply up to 16 ms unless the driver is
// asked for low latency; a stop-and-wait exchange of thousands of frames pays that each time.
// Devices without the mode (a pseudo-terminal, most UARTs) refuse the request: no matter.
void requestLowLatency(int fd) {
    serial_struct ss{};
    // Stops when the driver has no such settings or the flag is already on, so nothing is written
    // needlessly.
    if (::ioctl(fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY)) return;
    ss.flags |= ASYNC_LOW_LATENCY;
    (void)::ioctl(fd, TIOCSSERIAL, &ss);
}

// Why a device could not be opened, in the words a user acts on.
SerialLineFailure openFailureOf(int err, const std::string& path) {
    using Kind = SerialLineFailure::Kind;
    switch (err) {
        case ENOENT:
            return {Kind::NoDevice, "no such device", std::nullopt};
        case ENOTTY:
        case EISDIR:
            return {Kind::NotATerminal, "not a serial device", std::nullopt};
        case EACCES:
        case EPERM:
            return {Kind::PermissionDenied, permissionDeniedText(path), std::nullopt};
        case EBUSY: {
            // Another program put the terminal into exclusive mode.
            auto holder = findDeviceHolder(path);
            // Braced initialisers run left to right, so the text is built before holder is moved
            // away.
            return {Kind::InUse, inUseText(holder), std::move(holder)};
        }
        case ENXIO:
        case ENODEV:
            return {Kind::NoDevice, "the device is not present", std::nullopt};
        default:
            break;
    }
    return {Kind::Other, lowerFirst(std::strerror(err)), std::nullopt};
}

// "what: <the system's words>", as std::system_error says it.
std::string systemError(int err, const char* what) {
    return std::string(what) + ": " + std::generic_category().message(err);
}

using Clock = std::chrono::steady_clock;

// The steady clock keeps deadlines unaffected by changes to the system time.
Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds));
}

}  // namespace

// Devices without modem lines (a PTY) refuse the DTR request; that is not a failure.
void setLineDtr(asio::serial_port& line, bool on) {
    int bits = TIOCM_DTR;
    // TIOCMBIS and TIOCMBIC set or clear just the bits given, so RTS keeps its state.
    if (::ioctl(line.native_handle(), on ? TIOCMBIS : TIOCMBIC, &bits) != 0 && errno != ENOTTY &&
        errno != EINVAL) {
        throw std::system_error(errno, std::generic_category(), "DTR");
    }
}

// Takes ownership of fd: until the port has accepted it, each failure path closes it here.
std::optional<SerialLineFailure> openSerialLine(asio::serial_port& line, int fd,
                                                const SerialLineSettings& settings) {
    using Kind = SerialLineFailure::Kind;
    if (!::isatty(fd)) {
        ::close(fd);
        return SerialLineFailure{Kind::NotATerminal, "not a serial device", std::nullopt};
    }
    // Locked before any setting is changed, so a device in use elsewhere is not reconfigured under
    // its user.
    DeviceLock lock = lockDevice(fd);
    if (lock.held) {
        ::close(fd);
        return SerialLineFailure{Kind::InUse, inUseText(lock.holder), std::move(lock.holder)};
    }
    boost::system::error_code ec;
    line.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return SerialLineFailure{Kind::Other, lowerFirst(ec.message()), std::nullopt};
    }
    // Raw first: the line is then set up whatever state it was left in.
    if (auto refused = setUpLine(line, settings, [fd] { makeRaw(fd); }, [] {})) return refused;
    requestLowLatency(fd);
    return std::nullopt;
}

std::optional<SerialLineFailure> openSerialLine(asio::serial_port& line, const std::string& path,
                                                const SerialLineSettings& settings) {
    // Non-blocking, so the open does not wait for a carrier and later transfers can be timed with
    // poll; O_NOCTTY keeps the device from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // errno is passed on at once, before another call can change it.
    if (fd < 0) return openFailureOf(errno, path);
    return openSerialLine(line, fd, settings);
}

int lineDescriptor(asio::serial_port& line) {
    return line.is_open() ? line.native_handle() : -1;
}

void closeSerialLine(asio::serial_port& line) {
    if (!line.is_open()) return;
    // Must come before the close, while the descriptor is still valid.
    releaseDevice(line.native_handle());
    boost::system::error_code ignored;
    line.close(ignored);
}

// Writes until size bytes are accepted by the driver, which does not mean they have been sent;
// drainLine waits for that. On failure the count tells how much was accepted.
LineOutcome writeLine(asio::serial_port& line, const uint8_t* data, size_t size, double timeout) {
    const int fd = line.native_handle();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            // The timeout applies to each wait, not the whole write: 0.5 allows 500 ms without
            // progress, and any accepted bytes start a fresh wait.
            if (::poll(&pfd, 1, static_cast<int>(timeout * 1000)) > 0 &&
                !(pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                continue;
            }
            return {done, "write timed out or the device went away"};
        }
        return {done, systemError(errno, "write")};
    }
    return {done, std::nullopt};
}

// Waits for at least n bytes but takes up to max if more are there: with n 4, max 64 and 10 bytes
// waiting, it returns 10. n must not exceed max. Running out of time is no error; the result is
// then a count below n with no text.
LineOutcome readLine(asio::serial_port& line, uint8_t* buffer, size_t n, size_t max,
                     double timeout) {
    const int fd = line.native_handle();
    // One deadline covers the whole read, so bytes trickling in do not extend it.
    const auto deadline = after(timeout);
    size_t got = 0;
    while (got < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The cast truncates toward zero, so a timeout of 0 normally still gives left 0 and one
        // poll that picks up waiting bytes.
        if (left < 0) break;
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(left));
        if (r < 0) {
            if (errno == EINTR) continue;
            return {got, systemError(errno, "poll")};
        }
        if (r == 0) break;
        // Tested before the error flags, so bytes that arrived ahead of a hang-up are still
        // delivered.
        if (pfd.revents & POLLIN) {
            const ssize_t k = ::read(fd, buffer + got, max - got);
            if (k > 0) {
                got += static_cast<size_t>(k);
                continue;
            }
            // Readiness can be stale, for instance when another reader took the bytes; go back to
            // waiting.
            if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (k == 0) return {got, "device disconnected (end of file)"};
            return {got, systemError(errno, "read")};
        }
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return {got, "device disconnected or multiple access on port"};
        }
    }
    return {got, std::nullopt};
}

LineOutcome lineInputCount(asio::serial_port& line) {
    int count = 0;
    // Asks how many bytes are waiting without consuming them.
    if (::ioctl(line.native_handle(), FIONREAD, &count) != 0) {
        return {0, systemError(errno, "FIONREAD")};
    }
    return {static_cast<size_t>(count), std::nullopt};
}

// Polls the output queue instead of calling tcdrain, which has no time limit and could hang on a
// held line. On a timeout the count is what remains queued.
LineOutcome drainLine(asio::serial_port& line, double timeout, uint32_t baudrate) {
    const int fd = line.native_handle();
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return {0, systemError(errno, "TIOCOUTQ")};
    // Allows ten bits per byte on top of timeout: 960 bytes queued at 9600 baud add 1 second. The
    // lower bound of 1 avoids a division by zero.
    const double drain_s =
        timeout + (queued > 0 ? queued * 10.0 / std::max<uint32_t>(baudrate, 1) : 0.0);
    // Capped at an hour, however slow the rate or long the queue.
    const auto deadline = after(std::min(drain_s, 3600.0));
    for (;;) {
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return {0, systemError(errno, "TIOCOUTQ")};
        if (queued <= 0) return {0, std::nullopt};
        if (Clock::now() > deadline) {
            return {static_cast<size_t>(queued), "the output did not drain (line held?)"};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void discardLineInput(asio::serial_port& line) {
    // TCIFLUSH drops received but unread bytes; output still queued is kept.
    if (line.is_open()) (void)::tcflush(line.native_handle(), TCIFLUSH);
}

}  // namespace ulx
