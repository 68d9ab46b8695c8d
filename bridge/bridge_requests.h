// The requests a client sends to ulx_bridge, taken apart without the network or the device:
// the JSON text of one message, the parameters of "open" and the bytes of "write".
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace ulx::bridge {

// One request: its action (null when the message has none that can be read) and its
// parameters (an empty object when absent); `error` says why it cannot be served.
struct BridgeRequest {
    nlohmann::json action;
    nlohmann::json params = nlohmann::json::object();
    std::string error;  // empty when the request is well formed
};
BridgeRequest parseBridgeRequest(const std::string& text);

// A text a client sent, cut to at most max_bytes bytes of whole UTF-8 sequences with "..."
// added when it was longer; for answers and log lines that must not grow with the request.
std::string cutText(const std::string& text, size_t max_bytes);

struct OpenParams {
    std::string device;
    uint32_t baudrate = 0;
    bool force = false;
    bool nine_bit = false;
};
// The parameters of "open"; empty with the reason in error when they are unusable.
std::optional<OpenParams> parseOpenParams(const nlohmann::json& params, std::string& error);

// The bytes of "write"; empty with the reason in error when "buff" is not a list of bytes.
std::optional<Bytes> parseWriteBuff(const nlohmann::json& params, std::string& error);

}  // namespace ulx::bridge
