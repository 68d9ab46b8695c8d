#include "app/link.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "common/crypto.h"
#include "common/logging.h"
#include "common/ulx_aux.h"

namespace ulx::app {
namespace {

void sleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Wipes a copy of a binding key when it goes out of scope.
struct WipeOnExit {
    std::optional<std::string>& text;
    ~WipeOnExit() {
        if (text) crypto::cleanse(*text);
    }
};

}  // namespace

LinkOptions::~LinkOptions() { crypto::cleanse(key); }

std::unique_ptr<cpc::CpcClass> connect_cpc(const LinkOptions& o) {
    const auto level = log::levelFromName(o.level);
    std::string why;
    if (!level || !log::configure(*level, o.format, o.filename, &why)) {
        std::fprintf(stderr, "ulx_cpc: cannot configure the log: %s\n",
                     level ? why.c_str() : "unknown level");
        return nullptr;
    }
    auto link = std::make_unique<cpc::CpcClass>();
    if (!link->connect(o.device, o.baudrate)) return nullptr;
    // Without a confirmed reset the port stays open until the run ends.
    if (!link->systemReset()) return nullptr;
    sleepFor(0.2);
    finallizeStepStatus("Openning port", "OK");
    if (!security_cpc(*link, o.key)) {
        link->disconnect();
        return nullptr;
    }
    return link;
}

bool security_cpc(cpc::CpcClass& link, const std::string& key) {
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
    std::printf("\t\tBINDING KEY:\n");
    std::printf("\t\t\t\t\t%s\n", in_force->c_str());
    std::fflush(stdout);
    return true;
}

bool rebootWait(cpc::CpcClass& link, const std::string& key, double initial_pause_s, double limit_s,
                bool update_message) {
    finallizeStepStatus("Soft update reset", "OK");
    const auto start = std::chrono::steady_clock::now();
    printStatus("Waiting for update");
    sleepFor(initial_pause_s);
    static const char* const kFrames[] = {"*  ", " * ", "  *", " * "};
    bool answered = false;
    for (unsigned i = 0;
         std::chrono::steady_clock::now() - start < std::chrono::duration<double>(limit_s);) {
        printStatus(std::string("Waiting for update[") + kFrames[i % 4] + "]");
        answered = link.systemReset();
        if (answered) {
            sleepFor(0.2);
            break;
        }
        ++i;
        sleepFor(0.1);
    }
    std::printf("\n");
    std::fflush(stdout);
    if (!answered) {
        finallizeStepStatus("", "TIMEOUT");
        link.disconnect();
        if (update_message) {
            std::printf(
                "The device is not responding, if this happened during the transition to another "
                "firmware, this is normal, continue using it in another utility.\n");
            std::fflush(stdout);
        }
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
