#include "platform/serial_line.h"

#include <fmt/format.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/printable_text.h"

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
    if (::ioctl(fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY)) return;
    ss.flags |= ASYNC_LOW_LATENCY;
    (void)::ioctl(fd, TIOCSSERIAL, &ss);
}

}  // namespace

void setLineSpeed(asio::serial_port& line, uint32_t baudrate) {
    line.set_option(asio::serial_port_base::baud_rate(baudrate));
}

void setLineParity(asio::serial_port& line, bool even) {
    using sp = asio::serial_port_base;
    line.set_option(sp::parity(even ? sp::parity::even : sp::parity::none));
}

// Devices without modem lines (a PTY) refuse the DTR request; that is not a failure.
void setLineDtr(asio::serial_port& line, bool on) {
    int bits = TIOCM_DTR;
    if (::ioctl(line.native_handle(), on ? TIOCMBIS : TIOCMBIC, &bits) != 0 && errno != ENOTTY &&
        errno != EINVAL) {
        throw std::system_error(errno, std::generic_category(), "DTR");
    }
}

std::optional<SerialLineFailure> openSerialLine(asio::serial_port& line, int fd,
                                                const SerialLineSettings& settings) {
    using Kind = SerialLineFailure::Kind;
    if (!::isatty(fd)) {
        ::close(fd);
        return SerialLineFailure{Kind::NotATerminal, "not a serial device", std::nullopt};
    }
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
    std::string refused;
    try {
        makeRaw(fd);
        using sp = asio::serial_port_base;
        setLineSpeed(line, settings.baudrate);
        line.set_option(sp::character_size(8));
        setLineParity(line, settings.even_parity);
        line.set_option(sp::stop_bits(sp::stop_bits::one));
        line.set_option(sp::flow_control(sp::flow_control::none));
        setLineDtr(line, settings.dtr);
    } catch (const std::system_error& e) {
        refused = e.code().message();
    } catch (const boost::system::system_error& e) {
        refused = e.code().message();
    }
    if (!refused.empty()) {
        closeSerialLine(line);
        return SerialLineFailure{
            Kind::Settings,
            fmt::format("the device refused the line settings at {} bit/s ({})",
                        settings.baudrate, lowerFirst(refused)),
            std::nullopt};
    }
    requestLowLatency(fd);
    return std::nullopt;
}

void closeSerialLine(asio::serial_port& line) {
    if (!line.is_open()) return;
    releaseDevice(line.native_handle());
    boost::system::error_code ignored;
    line.close(ignored);
}

void discardLineInput(int fd) { ::tcflush(fd, TCIFLUSH); }

}  // namespace ulx
