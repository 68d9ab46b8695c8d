#include "transport/local_port.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <stdexcept>

#include "console/ulx_aux.h"
#include "platform/serial_line.h"
#include "transport/port_lookup.h"

namespace ulx {
namespace {

namespace asio = boost::asio;

// A failed open, raised with the device and the reason in words ("cannot open /dev/null: not a
// serial device").
class OpenError : public ULXSerialPortException {
  public:
    OpenError(const std::string& device, PortOpenFailure failure)
        : ULXSerialPortException("cannot open " + printableText(device) + ": " + failure.reason),
          failure_(std::move(failure)) {}
    const PortOpenFailure& failure() const { return failure_; }

  private:
    PortOpenFailure failure_;
};

PortOpenFailure::Kind kindOf(SerialLineFailure::Kind kind) {
    using Kind = PortOpenFailure::Kind;
    using LineKind = SerialLineFailure::Kind;
    switch (kind) {
        case LineKind::NoDevice:
            return Kind::NoDevice;
        case LineKind::NotATerminal:
            return Kind::NotSerial;
        case LineKind::PermissionDenied:
            return Kind::PermissionDenied;
        case LineKind::InUse:
            return Kind::InUse;
        case LineKind::Settings:
            return Kind::Settings;
        case LineKind::Other:
            break;
    }
    return Kind::Other;
}

// Throws what an operation on the line said went wrong; otherwise gives its count.
size_t counted(const LineOutcome& outcome) {
    if (outcome.error) throw std::runtime_error(*outcome.error);
    return outcome.count;
}

}  // namespace

struct LocalPort::Line {
    asio::io_context io;
    asio::serial_port serial{io};
    // Where reads land before the bytes taken are handed out; kept between reads, so that a
    // read of a few bytes with a large read-ahead costs no allocation and no clearing.
    Bytes read_buffer;
};

LocalPort::LocalPort(const DeviceName& name, PortState& port)
    : PortBackend(port), line_(std::make_unique<Line>()) {
    port_.device = resolveAlias(name.alias, "");
}

LocalPort::~LocalPort() = default;

bool LocalPort::open(bool /*force*/) {
    try {
        closeSerialLine(line_->serial);
        if (auto failure = openSerialLine(line_->serial, port_.device,
                                          {port_.baudrate, port_.mode9b, port_.dtr})) {
            throw OpenError(port_.device,
                            {kindOf(failure->kind), failure->reason, std::move(failure->holder)});
        }
        port_.opened = true;
    } catch (...) {
        port_.opened = false;
        try {
            throw;
        } catch (const OpenError& e) {
            port_.open_failure = e.failure();
        } catch (...) {
            port_.open_failure = PortOpenFailure{};
        }
        if (port_.log_open_failure) ulxProcessException("Port.Open");
        closeSerialLine(line_->serial);
        port_.fail("Can't open port");
    }
    return port_.opened;
}

bool LocalPort::write(const Bytes& data, size_t, size_t) {
    counted(writeLine(line_->serial, data.data(), data.size(), port_.device_timeout));
    return true;
}

bool LocalPort::flush() {
    // Waits for the output queue to empty, but not for ever: a line held by flow control (or
    // a device that stopped taking bytes) fails as a write does.
    counted(drainLine(line_->serial, port_.device_timeout, port_.baudrate));
    return true;
}

std::optional<Bytes> LocalPort::read(size_t n, size_t max) {
    Bytes& buffer = line_->read_buffer;
    if (buffer.size() < max) buffer.resize(max);
    const size_t got = counted(readLine(line_->serial, buffer.data(), n, max, port_.device_timeout));
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
}

size_t LocalPort::inWaiting() { return counted(lineInputCount(line_->serial)); }

bool LocalPort::close() {
    // Leaves the device's exclusive mode first.
    closeSerialLine(line_->serial);
    return true;
}

// A line setting reaches an open device at once; a closed one takes it when it opens.
bool LocalPort::setBaudrate(uint32_t baudrate) {
    if (line_->serial.is_open()) setLineSpeed(line_->serial, baudrate);
    return true;
}

bool LocalPort::set9bMode(bool on) {
    if (line_->serial.is_open()) setLineParity(line_->serial, on);
    return true;
}

bool LocalPort::setDTR(bool on) {
    if (line_->serial.is_open()) setLineDtr(line_->serial, on);
    return true;
}

bool LocalPort::discardInput() {
    if (!line_->serial.is_open()) return false;
    discardLineInput(line_->serial);
    return true;
}

int LocalPort::nativeHandle() const {
    return lineDescriptor(line_->serial);
}

}  // namespace ulx
