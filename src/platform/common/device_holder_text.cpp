// How a device's holder is named, on every system.
#include "platform/device_lock.h"

namespace ulx {

std::string holderText(const std::optional<DeviceHolder>& holder) {
    if (!holder || holder->pid <= 0) return "";
    std::string text = "pid " + std::to_string(holder->pid);
    if (!holder->program.empty()) text += " (" + holder->program + ")";
    return text;
}

std::string inUseText(const std::optional<DeviceHolder>& holder) {
    std::string text = "the device is in use by another program";
    if (holder && holder->pid > 0) {
        text += " (pid " + std::to_string(holder->pid);
        if (!holder->program.empty()) text += ", " + holder->program;
        text += ")";
    }
    return text;
}

}  // namespace ulx
