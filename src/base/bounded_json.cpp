/*
 * Measures how deeply JSON text nests with a flat scan, then hands it to the nlohmann parser only
 * if it is within the limit. Both refusals, too deep and malformed, reach the caller as an empty
 * result with an optional reason.
 */
#include "base/bounded_json.h"

#include <exception>

namespace ulx {

// For {"a":[1]} the brace makes depth 1 and the bracket 2; the closings bring it back to 0 and the
// result stays 2.
int jsonNestingDepth(std::string_view text, int max_depth) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                // The character after a backslash is passed over, so an escaped quote does not end
                // the string and expose later brackets to the count.
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > max_depth) return deepest;
                }
                break;
            case ']':
            case '}':
                // An unbalanced closing bracket is the parser's to reject.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

std::optional<nlohmann::json> parseBoundedJson(std::string_view text, int max_depth,
                                               std::string* why) {
    if (jsonNestingDepth(text, max_depth) > max_depth) {
        if (why) *why = "nested deeper than " + std::to_string(max_depth) + " levels";
        return std::nullopt;
    }
    // The parser throws on malformed text; the exception is turned into an empty result here.
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        if (why) *why = std::string("not JSON: ") + e.what();
        return std::nullopt;
    }
}

}  // namespace ulx
