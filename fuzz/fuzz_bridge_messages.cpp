// libFuzzer entry point for the websocket bridge's incoming messages: any text as a message
// from the bridge server to a bridged port, as a client's request to the bridge server (with
// the parameters of "open" and "write"), and as a bridge address. Besides the sanitizers it
// checks that an unusable message never brings data, that what "write" or a data message
// carries is bytes, and that a valid address has a host and a numeric port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge_requests.h"
#include "transport/ws_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const ulx::BridgeMessage message = ulx::parseBridgeMessage(text);
    if (!message.error.empty() && !message.received.empty()) std::abort();
    if (message.response && !message.response->is_object()) std::abort();

    const ulx::bridge::BridgeRequest request = ulx::bridge::parseBridgeRequest(text);
    if (request.error.empty()) {
        if (!request.action.is_string() || !request.params.is_object()) std::abort();
        std::string why;
        if (const auto open = ulx::bridge::parseOpenParams(request.params, why)) {
            if (open->baudrate == 0 || !why.empty()) std::abort();
        } else if (why.empty()) {
            std::abort();
        }
        why.clear();
        if (const auto bytes = ulx::bridge::parseWriteBuff(request.params, why)) {
            if (bytes->size() != request.params.at("buff").size()) std::abort();
        } else if (why.empty()) {
            std::abort();
        }
    } else if (!request.action.is_null() && !request.action.is_string()) {
        std::abort();
    }

    const ulx::BridgeAddress address = ulx::parseBridgeAddress(text);
    if (address.valid) {
        if (address.host.empty() || address.port.empty()) std::abort();
        for (const char c : address.port) {
            if (c < '0' || c > '9') std::abort();
        }
    }
    return 0;
}
