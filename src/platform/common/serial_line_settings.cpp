// The line settings Asio's serial port makes alike on every system.
#include <fmt/format.h>

#include <system_error>

#include "base/printable_text.h"
#include "platform/common/line_setup.h"
#include "platform/serial_line.h"

namespace ulx {

namespace asio = boost::asio;

void setLineSpeed(asio::serial_port& line, uint32_t baudrate) {
    line.set_option(asio::serial_port_base::baud_rate(baudrate));
}

void setLineParity(asio::serial_port& line, bool even) {
    using sp = asio::serial_port_base;
    line.set_option(sp::parity(even ? sp::parity::even : sp::parity::none));
}

std::optional<SerialLineFailure> setUpLine(asio::serial_port& line,
                                           const SerialLineSettings& settings,
                                           const std::function<void()>& before,
                                           const std::function<void()>& after) {
    std::string refused;
    try {
        before();
        using sp = asio::serial_port_base;
        setLineSpeed(line, settings.baudrate);
        line.set_option(sp::character_size(8));
        setLineParity(line, settings.even_parity);
        line.set_option(sp::stop_bits(sp::stop_bits::one));
        line.set_option(sp::flow_control(sp::flow_control::none));
        setLineDtr(line, settings.dtr);
        after();
    } catch (const std::system_error& e) {
        refused = e.code().message();
    } catch (const boost::system::system_error& e) {
        refused = e.code().message();
    }
    if (refused.empty()) return std::nullopt;
    closeSerialLine(line);
    return SerialLineFailure{SerialLineFailure::Kind::Settings,
                             fmt::format("the device refused the line settings at {} bit/s ({})",
                                         settings.baudrate, lowerFirst(refused)),
                             std::nullopt};
}

}  // namespace ulx
