#include "app/link.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "app/ports.h"
#include "base/crypto.h"
#include "console/logging.h"
#include "console/output.h"
#include "console/standard_output.h"
#include "base/timing.h"
#include "console/ulx_aux.h"
#include "transport/device_name.h"
#include "transport/port_lookup.h"
#include "transport/ulx_serialport.h"

namespace ulx::app {
namespace {

// Wipes a copy of a binding key when it goes out of scope.
struct WipeOnExit {
    std::optional<std::string>& text;
    ~WipeOnExit() {
        if (text) crypto::cleanse(*text);
    }
};

// The reboot wait's progress in whole seconds of its limit (events only; the text form shows
// the spinner).
constexpr double kProgressSlice = 0.5;

void waitProgress(std::chrono::steady_clock::time_point start, double limit_s) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto total = static_cast<uint64_t>(std::ceil(limit_s));
    output::progress("Waiting for update", std::min(static_cast<uint64_t>(elapsed), total), total,
                     output::Unit::Seconds);
}

// Nothing that reads as a CPC frame came back: silence, or bytes garbled on the line.
bool noAnswer(cpc::CpcStatus status) {
    return status == cpc::CpcStatus::STATUS_TIMEOUT ||
           status == cpc::CpcStatus::STATUS_INVALID_CRC_HEADER ||
           status == cpc::CpcStatus::STATUS_WRONG_LEN;
}

}  // namespace

LinkOptions::~LinkOptions() { crypto::cleanse(key); }

bool configureLog(const std::string& level_name, const std::string& format,
                  const std::string& filename) {
    const auto level = log::levelFromName(level_name);
    std::string why;
    if (!level || !log::configure(*level, format, filename, &why)) {
        const std::string reason = "cannot configure the log: " + (level ? why : "unknown level");
        std::fprintf(stderr, "ulx_cpc: %s\n", reason.c_str());
        output::failureReason(reason);
        return false;
    }
    return true;
}

std::unique_ptr<cpc::CpcClass> connect_cpc(const LinkOptions& o) {
    if (!configureLog(o.level, o.format, o.filename)) return nullptr;
    auto link = std::make_unique<cpc::CpcClass>();
    if (!link->connect(o.device, o.baudrate)) {
        // An open failure has been logged by the port; an alias that names nothing has not.
        const std::string why = unresolvedAliasMessage(o.device);
        if (!why.empty()) log::error("%s", why);
        // A name that leads to no serial device: when the log's record went to standard error,
        // a line after it says where the right name is found (a log file keeps one record).
        if (link->noSerialDevice() && o.filename.empty())
            std::fprintf(stderr, "hint: `ulx_cpc ports` lists this machine's serial ports\n");
        return nullptr;
    }
    cpc::CpcStatus reset_status = cpc::CpcStatus::STATUS_SUCCESS;
    if (!link->systemReset(&reset_status)) {
        if (!o.report) {
            log::info("no answer at %u bit/s", o.baudrate);
        } else if (noAnswer(reset_status)) {
            // The most common cause by far: the board runs at another speed.
            log::error("no answer at %u bit/s; `ulx_cpc probe -d %s` tries the other speeds",
                       o.baudrate, printableText(o.device));
        } else {
            // Something answered, but not with a confirmation (a line that echoes, another
            // device): said in text mode too, where nothing else would explain the failure.
            log::error("the board did not confirm the reset");
            output::failureReason("the board did not confirm the reset");
        }
        return nullptr;
    }
    sleepFor(0.2);
    if (o.report) finallizeStepStatus("Openning port", "OK");
    if (!security_cpc(*link, o.key, o.new_key)) {
        link->disconnect();
        return nullptr;
    }
    return link;
}

bool security_cpc(cpc::CpcClass& link, const std::string& key, std::string* new_key) {
    const auto caps = link.systemGetCapabilities();
    if (!caps) return false;
    if (!caps->security) return true;  // the key plays no part
    std::optional<std::string> given;
    if (!key.empty()) given = key;
    const WipeOnExit wipe_given{given};
    std::optional<std::string> in_force = link.security(given);
    const WipeOnExit wipe_in_force{in_force};
    if (!in_force || in_force->empty()) return false;
    if (*in_force == key) {
        // Opening a session does not prove that both sides hold the same binding key; a
        // wrong key shows only when encrypted traffic cannot be read. Find out now rather than
        // report a board that answers nothing.
        if (!link.systemGetCapabilities()) {
            log::error(
                "The binding key does not open an encrypted link to the board; run without "
                "--key to bind it anew");
            return false;
        }
        return true;
    }
    // A new binding: the user passes this key back with --key on later runs.
    if (new_key) {
        *new_key = *in_force;
        return true;
    }
    output::bindingKey(*in_force);
    noteNewBindingKeyPrinted();
    return true;
}

namespace {

// A key handed over by a bring-up: printed as security_cpc prints it, and now the key in force.
void takeNewKey(std::string& fresh, std::string& key) {
    if (fresh.empty()) return;
    output::bindingKey(fresh);
    noteNewBindingKeyPrinted();
    crypto::cleanse(key);
    key.swap(fresh);
    crypto::cleanse(fresh);
}

}  // namespace

std::unique_ptr<cpc::CpcClass> connectKeepingKey(LinkOptions options, std::string& key) {
    std::string fresh;
    options.key = key;
    options.new_key = &fresh;
    auto link = connect_cpc(options);
    takeNewKey(fresh, key);
    return link;
}

bool secureKeepingKey(cpc::CpcClass& link, std::string& key) {
    std::string fresh;
    const bool ok = security_cpc(link, key, &fresh);
    takeNewKey(fresh, key);
    return ok;
}

std::string unresolvedAliasMessage(const std::string& device) {
    // The name is read as the port reads it: an alias, on the bridge's host when it has one.
    const DeviceName name = parseDeviceName(device);
    if (name.kind == DeviceName::Kind::Network || !resolveAlias(name.alias, name.host).empty())
        return "";
    std::string attached;
    for (const auto& record : portTable(Port::portList(name.host), name.host)) {
        if (record.port.vid == 0 && record.port.pid == 0 && record.port.uuid == "-") continue;
        attached += attached.empty() ? "" : ", ";
        attached += printableText(record.port.name);
        if (!record.alias.empty()) attached += " (" + printableText(record.alias) + ")";
    }
    return fmt::format("{} matches no attached adapter; attached: {}", printableText(device),
                       attached.empty() ? "none" : attached);
}

bool waitForRestart(const std::function<bool()>& poll, double initial_pause_s, double limit_s) {
    finallizeStepStatus("Soft update reset", "OK");
    const auto start = std::chrono::steady_clock::now();
    printStatus("Waiting for update");
    waitProgress(start, limit_s);
    for (double slept = 0; slept < initial_pause_s; slept += kProgressSlice) {
        sleepFor(std::min(kProgressSlice, initial_pause_s - slept));
        waitProgress(start, limit_s);
    }
    static const char* const kFrames[] = {"*  ", " * ", "  *", " * "};
    bool answered = false;
    for (unsigned i = 0;
         std::chrono::steady_clock::now() - start < std::chrono::duration<double>(limit_s);) {
        printStatus(std::string("Waiting for update[") + kFrames[i % 4] + "]");
        waitProgress(start, limit_s);
        answered = poll();
        if (answered) {
            sleepFor(0.2);
            break;
        }
        ++i;
        sleepFor(0.1);
    }
    printNL();  // ends the spinner's line
    return answered;
}

void rebootTimedOut(const std::function<void()>& disconnect, bool update_message) {
    finallizeStepStatus("", "TIMEOUT");
    disconnect();
    if (update_message) {
        output::line(
            "The device is not responding, if this happened during the transition to another "
            "firmware, this is normal, continue using it in another utility.");
        output::flush();
    }
}

bool awaitRestart(cpc::CpcClass& link, double initial_pause_s, double limit_s) {
    return waitForRestart([&link] { return link.systemReset(); }, initial_pause_s, limit_s);
}

void rebootTimedOut(cpc::CpcClass* link, bool update_message) {
    rebootTimedOut([link] { if (link) link->disconnect(); }, update_message);
}

bool rebootWait(cpc::CpcClass& link, const std::string& key, double initial_pause_s, double limit_s,
                bool update_message) {
    if (!awaitRestart(link, initial_pause_s, limit_s)) {
        rebootTimedOut(&link, update_message);
        return false;
    }
    // The restart ended the encrypted session.
    if (!security_cpc(link, key)) {
        link.disconnect();
        return false;
    }
    return true;
}

}  // namespace ulx::app
