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
    // The "Openning port" line, and the hint when the board does not answer at this speed; off
    // where the caller reports the outcome in its own words.
    bool report = true;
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

// connect_cpc and security_cpc for a run that brings its link up more than once: `key` is the
// binding key in force. A new binding is printed as always and becomes `key`, so that the
// later bring-ups reuse it instead of binding anew.
std::unique_ptr<cpc::CpcClass> connectKeepingKey(LinkOptions options, std::string& key);
bool secureKeepingKey(cpc::CpcClass& link, std::string& key);

// Why a device name that names an alias opens nothing: the alias matches no attached adapter.
// The text lists the adapters that are attached; empty when the name resolves.
std::string unresolvedAliasMessage(const std::string& device);

// The spinner part of the reboot wait: "Soft update reset", then resets the secondary until it
// answers (at most limit_s seconds counted from before the initial pause) and ends the
// spinner's line. True when the board answered; nothing else is done either way.
bool awaitRestart(cpc::CpcClass& link, double initial_pause_s, double limit_s = 30.0);

// What the reboot wait says when the board did not come back: the "TIMEOUT" line and, with
// update_message, the sentence of `update`; the link, when given, is disconnected in between.
void rebootTimedOut(cpc::CpcClass* link, bool update_message);

// The same steps whatever the link (CPC, ASH, HDLC-lite): the spinner while poll() is asked
// every 0.1 s after the pause; true when poll() answered in time.
bool waitForRestart(const std::function<bool()>& poll, double initial_pause_s, double limit_s);
// The same as rebootTimedOut, with the link's own close.
void rebootTimedOut(const std::function<void()>& disconnect, bool update_message);

// After an install request: resets the secondary until it answers (at most limit_s seconds
// counted from before the initial pause), then secures the link again. False when the board
// did not come back or could not be secured; the link is disconnected then.
bool rebootWait(cpc::CpcClass& link, const std::string& key, double initial_pause_s,
                double limit_s = 30.0, bool update_message = false);

}  // namespace ulx::app
