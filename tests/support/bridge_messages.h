// Requests a test sends to ulx_bridge, and the answers it expects, in the bridge's own text.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ulx::testing {

inline std::string openRequest(const std::string& device, bool force = false) {
    return "{\"action\": \"open\", \"params\": {\"device\": \"" + device +
           "\", \"baudrate\": 115200, \"b_force\": " + (force ? "true" : "false") +
           ", \"b_9bit\": false}}";
}
inline std::string writeRequest(const std::string& device, const std::string& list) {
    return "{\"action\": \"write\", \"params\": {\"device\": \"" + device + "\", \"buff\": [" +
           list + "]}}";
}
inline std::string closeRequest(const std::string& device) {
    return "{\"action\": \"close\", \"params\": {\"device\": \"" + device + "\"}}";
}
inline const std::string kOpened = "{\"response\": \"open\", \"done\": true}";

// True for an answer that says the request was done.
inline bool answeredDone(const std::optional<std::string>& response) {
    if (!response) return false;
    const auto j = nlohmann::json::parse(*response, nullptr, false);
    return j.is_object() && j.value("done", false) == true;
}

}  // namespace ulx::testing
