// A local serial line: the one routine that takes an opened terminal and makes it a serial
// line for this program (exclusive, raw, speed, parity, 8N1, no flow control, DTR, low
// latency). The tool's local ports and ulx_bridge both open their lines through it.
#pragma once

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
    enum class Kind { NotATerminal, InUse, Settings, Other };
    Kind kind = Kind::Other;
    std::string reason;                  // in words, for "cannot open DEVICE: <reason>"
    std::optional<DeviceHolder> holder;  // InUse: who holds it, when known
};

// Takes the open descriptor fd (it is closed on failure, else owned by `line`), locks the
// device for this program and sets it up with `settings`. A line is set up whatever state the
// previous user or the kernel left it in: a freshly plugged adapter starts canonical with echo.
std::optional<SerialLineFailure> openSerialLine(boost::asio::serial_port& line, int fd,
                                                const SerialLineSettings& settings);

// Changes of an open line's settings; they throw boost::system::system_error or
// std::system_error when the device refuses.
void setLineSpeed(boost::asio::serial_port& line, uint32_t baudrate);
void setLineParity(boost::asio::serial_port& line, bool even);
void setLineDtr(boost::asio::serial_port& line, bool on);

// Leaves the line's exclusive mode and closes it; a closed line stays closed.
void closeSerialLine(boost::asio::serial_port& line);

// Drops what the line has received and nobody has read yet.
void discardLineInput(int fd);

}  // namespace ulx
