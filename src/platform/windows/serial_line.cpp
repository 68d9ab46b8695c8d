// A local serial line on Windows: a COM port opened with share mode 0 (no other program may open
// it while this one has it), set up through Asio's serial port (SetCommState), with reads and
// writes that wait on the port's completion rather than polling, the waiting bytes from
// ClearCommError and input discarded with PurgeComm.
#include "platform/serial_line.h"

#include <windows.h>

#include <io.h>

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "base/printable_text.h"
#include "platform/common/line_setup.h"
#include "platform/windows/win_text.h"

namespace ulx {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

HANDLE handleOf(asio::serial_port& line) { return line.native_handle(); }

// "COM3", "com3" and "\\.\COM12" open the same way: a bare name through the device namespace,
// which also takes ports above COM9; a path (with a folder in it) as it is written.
std::wstring devicePath(const std::string& name) {
    if (name.find_first_of("\\/:") != std::string::npos) return platform::win::wide(name);
    return platform::win::wide("\\\\.\\" + name);
}

SerialLineFailure openFailureOf(DWORD error) {
    using Kind = SerialLineFailure::Kind;
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_INVALID_NAME:
            return {Kind::NoDevice, "no such device", std::nullopt};
        // A COM port that another program has open is refused with "access denied".
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return {Kind::InUse, inUseText(std::nullopt), std::nullopt};
        default:
            break;
    }
    return {Kind::Other, lowerFirst(platform::win::errorText(error)), std::nullopt};
}

// Runs the line's context until op has completed, cancelling it when timeout seconds pass.
// Returns the operation's outcome and count.
template <typename Start>
std::pair<boost::system::error_code, size_t> withinTime(asio::serial_port& line, double timeout,
                                                        Start start) {
    auto& io = static_cast<asio::io_context&>(line.get_executor().context());
    asio::steady_timer timer(io);
    boost::system::error_code result = asio::error::would_block;
    size_t count = 0;
    start([&](const boost::system::error_code& ec, size_t n) {
        result = ec;
        count = n;
        timer.cancel();
    });
    timer.expires_after(std::chrono::microseconds(static_cast<int64_t>(std::max(timeout, 0.0) * 1e6)));
    timer.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) {
            boost::system::error_code ignored;
            line.cancel(ignored);
        }
    });
    io.restart();
    io.run();
    return {result, count};
}

std::string failureText(const boost::system::error_code& ec, const char* what) {
    return std::string(what) + ": " + platform::win::errorText(static_cast<DWORD>(ec.value()));
}

}  // namespace

// Lines without modem signals refuse the request (Wine's emulation of a pseudo-terminal among
// them); that is not a failure.
void setLineDtr(asio::serial_port& line, bool on) {
    if (!EscapeCommFunction(handleOf(line), on ? SETDTR : CLRDTR)) {
        const DWORD error = GetLastError();
        if (error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) {
            throw std::system_error(static_cast<int>(error), std::system_category(), "DTR");
        }
    }
}

std::optional<SerialLineFailure> openSerialLine(asio::serial_port& line, int fd,
                                                const SerialLineSettings& settings) {
    using Kind = SerialLineFailure::Kind;
    // The line takes a handle of its own; the descriptor is closed.
    const intptr_t native = _get_osfhandle(fd);
    HANDLE h = nullptr;
    if (native == -1 || !DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(native),
                                         GetCurrentProcess(), &h, 0, FALSE,
                                         DUPLICATE_SAME_ACCESS)) {
        _close(fd);
        return SerialLineFailure{Kind::Other, "bad file descriptor", std::nullopt};
    }
    _close(fd);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &dcb)) {
        CloseHandle(h);
        return SerialLineFailure{Kind::NotATerminal, "not a serial device", std::nullopt};
    }
    boost::system::error_code ec;
    line.assign(h, ec);
    if (ec) {
        CloseHandle(h);
        return SerialLineFailure{Kind::Other, lowerFirst(ec.message()), std::nullopt};
    }
    // A read completes as soon as a byte has come: the waiting is the caller's.
    const auto timeouts = [h] {
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = 1;
        if (!SetCommTimeouts(h, &t))
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
    };
    if (auto refused = setUpLine(line, settings, [] {}, timeouts)) return refused;
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return std::nullopt;
}

std::optional<SerialLineFailure> openSerialLine(asio::serial_port& line, const std::string& path,
                                                const SerialLineSettings& settings) {
    // Share mode 0: the system refuses every other open of the port until this one closes.
    HANDLE h = CreateFileW(devicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return openFailureOf(GetLastError());
    const int fd = platform::win::descriptorFor(h, 0);
    if (fd < 0) return SerialLineFailure{SerialLineFailure::Kind::Other, "too many open files", std::nullopt};
    return openSerialLine(line, fd, settings);
}

int lineDescriptor(asio::serial_port&) { return -1; }

void closeSerialLine(asio::serial_port& line) {
    if (!line.is_open()) return;
    boost::system::error_code ignored;
    line.close(ignored);
}

LineOutcome writeLine(asio::serial_port& line, const uint8_t* data, size_t size, double timeout) {
    size_t done = 0;
    while (done < size) {
        const auto [ec, n] = withinTime(line, timeout, [&](auto handler) {
            line.async_write_some(asio::buffer(data + done, size - done), handler);
        });
        done += n;
        if (ec == asio::error::operation_aborted) {
            if (n > 0) continue;
            return {done, "write timed out or the device went away"};
        }
        if (ec) return {done, failureText(ec, "write")};
    }
    return {done, std::nullopt};
}

LineOutcome readLine(asio::serial_port& line, uint8_t* buffer, size_t n, size_t max,
                     double timeout) {
    const auto deadline = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(timeout * 1e6));
    size_t got = 0;
    while (got < n) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left < 0) break;
        const auto [ec, k] = withinTime(line, left, [&](auto handler) {
            line.async_read_some(asio::buffer(buffer + got, max - got), handler);
        });
        got += k;
        if (ec == asio::error::operation_aborted) break;  // the time is up
        if (ec == asio::error::eof) return {got, "device disconnected (end of file)"};
        if (ec) return {got, failureText(ec, "read")};
    }
    return {got, std::nullopt};
}

LineOutcome lineInputCount(asio::serial_port& line) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handleOf(line), &errors, &status)) {
        return {0, "ClearCommError: " + platform::win::lastErrorText()};
    }
    return {status.cbInQue, std::nullopt};
}

LineOutcome drainLine(asio::serial_port& line, double timeout, uint32_t baudrate) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handleOf(line), &errors, &status))
        return {0, "ClearCommError: " + platform::win::lastErrorText()};
    const double drain_s = timeout + (status.cbOutQue > 0
                                          ? status.cbOutQue * 10.0 / std::max<uint32_t>(baudrate, 1)
                                          : 0.0);
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(std::min(drain_s, 3600.0) * 1000));
    // FlushFileBuffers would wait for ever on a line held by flow control: the queue is
    // watched instead, for a bounded time.
    for (;;) {
        if (!ClearCommError(handleOf(line), &errors, &status))
            return {0, "ClearCommError: " + platform::win::lastErrorText()};
        if (status.cbOutQue == 0) return {0, std::nullopt};
        if (Clock::now() > deadline) return {status.cbOutQue, "the output did not drain (line held?)"};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void discardLineInput(asio::serial_port& line) {
    if (line.is_open()) PurgeComm(handleOf(line), PURGE_RXCLEAR);
}

}  // namespace ulx
