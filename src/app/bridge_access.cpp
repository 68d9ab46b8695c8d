/*
 * Works out from the parsed arguments whether the run goes through a bridge, and only then gathers
 * the token and certificate settings. A local run returns true before the environment or a file is
 * read. Otherwise the token is read here, while the certificate file is passed on by name, both in
 * one call.
 */
#include "app/bridge_access.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "platform/secret_file.h"
#include "console/ulx_aux.h"
#include "transport/device_name.h"
#include "transport/ws_bridge.h"

namespace ulx::app {
namespace {

// The option's value, else the environment variable's (an empty one counts as unset).
std::string fromOptionOrEnv(const std::string& option, const char* variable) {
    if (!option.empty()) return option;
    const char* value = std::getenv(variable);
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    return value ? value : "";
}

bool reachesBridge(const Args& args) {
    // ports names its bridge in host, not in a device; with no host it lists this machine's ports.
    if (args.subcommand == Subcommand::Ports) return !args.host.empty();
    if (parseDeviceName(args.device).bridged()) return true;
    for (const auto& d : args.devices) {
        if (parseDeviceName(d).bridged()) return true;
    }
    return false;
}

}  // namespace

bool prepareBridgeAccess(const Args& args) {
    if (!reachesBridge(args)) return true;
    const std::string token_file = fromOptionOrEnv(args.bridge_token_file, "ULX_BRIDGE_TOKEN_FILE");
    const std::string ca_file = fromOptionOrEnv(args.bridge_ca, "ULX_BRIDGE_CA");
    std::string token;
    if (!token_file.empty()) {
        std::string why;
        std::optional<std::string> read = readTokenFile(token_file, "bridge token file", &why);
        if (!read) {
            std::fprintf(stderr, "ulx_cpc: %s\n", printableText(why).c_str());
            return false;
        }
        token = std::move(*read);
        crypto::cleanse(*read);
    }
    // Called even when neither setting was given, with both strings empty; a non-empty result is
    // the error text.
    const std::string why = setBridgeCredentials(token, ca_file);
    // Wiped before the result is tested, so the failure return is covered too.
    crypto::cleanse(token);
    if (!why.empty()) {
        std::fprintf(stderr, "ulx_cpc: %s\n", why.c_str());
        return false;
    }
    return true;
}

}  // namespace ulx::app
