/*
 * Turns a client's text into checked values. parseBridgeRequest splits a message into action and
 * params; parseOpenParams or parseWriteBuff then reads the params of one action. Types and ranges
 * are tested before a value is read, so bad input comes back as an error text for the client
 * rather than as an exception.
 */
#include "bridge_requests.h"

#include <algorithm>
#include <utility>

#include "base/bounded_json.h"
#include "base/utf8.h"

namespace ulx::bridge {

using Json = nlohmann::json;

BridgeRequest parseBridgeRequest(const std::string& text) {
    BridgeRequest r;
    // Requests are shallow; a deeply nested one is refused before a tree is built.
    if (jsonNestingDepth(text, kBridgeMessageMaxDepth) > kBridgeMessageMaxDepth) {
        r.error = "the request is nested too deeply";
        return r;
    }
    std::optional<Json> parsed = parseBoundedJson(text, kBridgeMessageMaxDepth);
    if (!parsed) {
        r.error = "the request is not JSON";
        return r;
    }
    Json& message = *parsed;
    if (!message.is_object() || !message.contains("action") || !message["action"].is_string()) {
        r.error = "the request has no \"action\"";
        return r;
    }
    r.action = std::move(message["action"]);
    if (message.contains("params")) r.params = std::move(message["params"]);
    // Tested after the action is filled in, so that the refusal can still name the action it
    // answers.
    if (!r.params.is_object()) r.error = "\"params\" is not an object";
    return r;
}

std::string cutText(const std::string& text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    size_t end = 0;
    while (end < text.size()) {
        // A length of 0 counts as one byte, or the loop would stand still on it.
        const size_t n = std::max<size_t>(utf8SequenceLength(data, text.size(), end), 1);
        if (end + n > max_bytes) break;
        end += n;
    }
    // The dots come on top of max_bytes: the result can be max_bytes + 3 bytes long.
    return text.substr(0, end) + "...";
}

std::optional<OpenParams> parseOpenParams(const Json& params, std::string& error) {
    OpenParams p;
    if (!params.contains("device") || !params["device"].is_string()) {
        error = "\"device\" is not a text";
        return std::nullopt;
    }
    p.device = params["device"].get<std::string>();
    const Json baud = params.contains("baudrate") ? params["baudrate"] : Json();
    // Tested in 64 bits, before the cast to 32 could wrap: 4294967296 is refused rather than
    // turned into 0.
    if (!baud.is_number_integer() || baud.get<int64_t>() <= 0 ||
        baud.get<int64_t>() > 0xFFFFFFFFLL) {
        error = "\"baudrate\" is not a positive integer";
        return std::nullopt;
    }
    p.baudrate = static_cast<uint32_t>(baud.get<int64_t>());
    // An absent flag keeps its default of false; a present one must be a real boolean, so 1 or
    // "true" is refused.
    for (auto [key, flag] : {std::pair{"b_force", &p.force}, std::pair{"b_9bit", &p.nine_bit}}) {
        if (!params.contains(key)) continue;
        if (!params[key].is_boolean()) {
            error = std::string("\"") + key + "\" is not true or false";
            return std::nullopt;
        }
        *flag = params[key].get<bool>();
    }
    return p;
}

std::optional<Bytes> parseWriteBuff(const Json& params, std::string& error) {
    const Json buff = params.contains("buff") ? params["buff"] : Json();
    if (!buff.is_array()) {
        error = "\"buff\" is not a list";
        return std::nullopt;
    }
    Bytes out;
    out.reserve(buff.size());
    for (const auto& v : buff) {
        // One bad value refuses the whole list: -1, 256 and 1.0 all fail, and no partial bytes are
        // returned.
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 255) {
            error = "a value in \"buff\" is not a byte";
            return std::nullopt;
        }
        out.push_back(static_cast<uint8_t>(v.get<int64_t>()));
    }
    return out;
}

}  // namespace ulx::bridge
