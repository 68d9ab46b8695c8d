// A local serial line: the one routine that takes an opened terminal and makes it a serial
// line for this program (exclusive, raw, speed, parity, 8N1, no flow control, DTR, low
// latency), and the waiting reads, writes and drains of an open line. The tool's local ports
// and ulx_bridge both open their lines through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/serial_port.hpp>

#include "platform/device_lock.h"

namespace ulx {

struct SerialLineSettings {
    uint32_t baudrate = 115200;
    bool even_parity = false;  // the 9-bit mode: parity even instead of none
    bool dtr = true;
};

// Why a line could not be taken.
struct SerialLineFailure {
    enum class Kind { NoDevice, NotATerminal, PermissionDenied, InUse, Settings, Other };
    Kind kind = Kind::Other;
    std::string reason;                  // in words, for "cannot open DEVICE: <reason>"
    std::optional<DeviceHolder> holder;  // InUse: who holds it, when known
};

// Takes the open descriptor fd (it is closed on failure, else owned by `line`), locks the
// device for this program and sets it up with `settings`. A line is set up whatever state the
// previous user or the kernel left it in: a freshly plugged adapter starts canonical with echo.
std::optional<SerialLineFailure> openSerialLine(boost::asio::serial_port& line, int fd,
                                                const SerialLineSettings& settings);

// Opens the device at path (read and write, never as the controlling terminal) and takes it as
// above. The reason of a failure is in words: "no such device", "permission denied (...)".
std::optional<SerialLineFailure> openSerialLine(boost::asio::serial_port& line,
                                                const std::string& path,
                                                const SerialLineSettings& settings);

// Changes of an open line's settings; they throw boost::system::system_error or
// std::system_error when the device refuses.
void setLineSpeed(boost::asio::serial_port& line, uint32_t baudrate);
void setLineParity(boost::asio::serial_port& line, bool even);
void setLineDtr(boost::asio::serial_port& line, bool on);

// The open line's descriptor (for tests that pull it from under the port); -1 when the line is
// closed, and on Windows, whose lines are handles.
int lineDescriptor(boost::asio::serial_port& line);

// Leaves the line's exclusive mode and closes it; a closed line stays closed.
void closeSerialLine(boost::asio::serial_port& line);

// What an operation on an open line did: a count (of bytes read, or waiting), or why it failed,
// in words for the log ("read: Input/output error", "device disconnected (end of file)").
struct LineOutcome {
    size_t count = 0;
    std::optional<std::string> error;
};

// Writes every byte; each stall of the line may last at most timeout seconds.
LineOutcome writeLine(boost::asio::serial_port& line, const uint8_t* data, size_t size,
                      double timeout);
// Waits at most timeout seconds until n bytes have come, and takes up to max bytes of what has
// come into buffer (which holds max); fewer than n when the time ran out.
LineOutcome readLine(boost::asio::serial_port& line, uint8_t* buffer, size_t n, size_t max,
                     double timeout);
// The count of received bytes that wait to be read.
LineOutcome lineInputCount(boost::asio::serial_port& line);
// Waits until everything written has left the line, but not for ever: at most timeout plus the
// time the queued bytes need at baudrate. A line held by flow control fails.
LineOutcome drainLine(boost::asio::serial_port& line, double timeout, uint32_t baudrate);
// Drops what the line received and nobody read.
void discardLineInput(boost::asio::serial_port& line);

}  // namespace ulx
