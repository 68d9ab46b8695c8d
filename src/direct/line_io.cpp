#include "direct/line_io.h"

#include <algorithm>
#include <thread>

#include "transport/ulx_serialport.h"

namespace ulx::direct {
namespace {

// The longest single read: a read returns as soon as a byte has come, so this only bounds
// how late a deadline is noticed.
constexpr double kReadSlice = 0.05;
constexpr size_t kReadAheadLimit = 4096;

}  // namespace

std::unique_ptr<Port> openPort(const std::string& portname, uint32_t baudrate) {
    try {
        auto port = std::make_unique<Port>(portname, baudrate, false, true);
        if (port->Open()) return port;
    } catch (const std::exception&) {
        // The port has logged why it could not open the device.
    }
    return nullptr;
}

// The pause lets the board finish its last frame before the port closes.
bool closePort(Port& port, double pause_s) {
    if (pause_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause_s));
    try {
        port.Close();
    } catch (const ULXIOException&) {
        return false;
    }
    return true;
}

Clock::duration duration(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 86400.0)));
}

Clock::time_point deadlineIn(double seconds) { return Clock::now() + duration(seconds); }

Bytes readUntil(Port& port, Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return {};
    const Port::ReadTimeouts saved = port.readTimeouts();
    struct Restore {
        Port& port;
        const Port::ReadTimeouts& saved;
        ~Restore() { port.restoreReadTimeouts(saved); }
    } restore{port, saved};
    const double left = std::chrono::duration<double>(deadline - now).count();
    port.setReadTimeout(std::max(0.001, std::min(left, kReadSlice)));
    return port.ReadAhead(1, kReadAheadLimit);
}

}  // namespace ulx::direct
