// The set-up of a line that both systems' serial_line.cpp share.
#pragma once

#include <functional>
#include <optional>

#include "platform/serial_line.h"

namespace ulx {

// Sets the line up as settings say (speed, 8 data bits, parity, 1 stop bit, no flow control,
// DTR), with the system's own steps before and after, which may throw as the settings do. On a
// refusal the line is closed and the failure says at which speed it was refused.
std::optional<SerialLineFailure> setUpLine(boost::asio::serial_port& line,
                                           const SerialLineSettings& settings,
                                           const std::function<void()>& before,
                                           const std::function<void()>& after);

}  // namespace ulx
