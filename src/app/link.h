// Link bring-up shared by every flow: logger, port, CPC reset, security; and the wait for a
// board that restarts after installing an image.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cpc/cpc.h"

namespace ulx::app {

// Passed as port name to ZigbeeClass::connect; the CPC adapter ignores it.
inline constexpr const char* kPlaceholderPortName = "hgghghg";

struct LinkOptions {
    std::string device;
    uint32_t baudrate = 115200;
    std::string level = "ERROR";
    std::string format;
    std::string filename;
    std::string key;  // wiped with the options
    // When set, a new binding key is handed over here instead of being printed.
    std::string* new_key = nullptr;
    ~LinkOptions();
};

// Configures the process-wide logger; false (and a line on standard error) when the level,
// the format or the file is not usable.
bool configureLog(const std::string& level, const std::string& format, const std::string& filename);

// Configures the logger, opens the port, resets the secondary and secures the link.
// Empty on failure (the reason is in the log).
std::unique_ptr<cpc::CpcClass> connect_cpc(const LinkOptions& options);

// Reads the capabilities and, when the secondary has a security endpoint, binds or resumes
// the encrypted session; prints the key block when a new binding was made (or, with new_key,
// stores the new key there).
bool security_cpc(cpc::CpcClass& link, const std::string& key, std::string* new_key = nullptr);

// Why a device name that names an alias opens nothing: the alias matches no attached adapter.
// The text lists the adapters that are attached; empty when the name resolves.
std::string unresolvedAliasMessage(const std::string& device);

// After an install request: resets the secondary until it answers (at most limit_s seconds
// counted from before the initial pause), then secures the link again. False when the board
// did not come back or could not be secured; the link is disconnected then.
// The reboot wait's steps whatever the link: "Soft update reset", the spinner while poll() is
// asked every 0.1 s after the pause, the empty line; true when poll() answered in time.
bool waitForRestart(const std::function<bool()>& poll, double initial_pause_s, double limit_s);
// A board that did not come back: the TIMEOUT line, the close, and in update the sentence.
void rebootTimedOut(const std::function<void()>& disconnect, bool update_message);

bool rebootWait(cpc::CpcClass& link, const std::string& key, double initial_pause_s,
                double limit_s = 30.0, bool update_message = false);

}  // namespace ulx::app
