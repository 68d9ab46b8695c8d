// JSON text from a peer, parsed only when its nesting is shallow enough: a message nested
// thousands of levels deep is refused before any tree is built, so that neither the parser nor
// later copies of the tree recurse without bound.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ulx {

// The deepest nesting of a bridge message: a response carrying the list of port records
// ({"info": [{...}]}) is 3 levels deep; a few more leave room without inviting recursion.
constexpr int kBridgeMessageMaxDepth = 8;

// The deepest nesting of arrays and objects in the text (0 for a scalar), counted without
// parsing; brackets inside strings do not count. Counting stops once max_depth is passed, so
// the result is then max_depth + 1.
int jsonNestingDepth(std::string_view text, int max_depth);

// Parses the text when it nests at most max_depth levels of arrays and objects (a top-level
// object is 1 level). Otherwise, or when it is not JSON, nothing, with the reason in *why
// (when given).
std::optional<nlohmann::json> parseBoundedJson(std::string_view text, int max_depth,
                                               std::string* why = nullptr);

}  // namespace ulx
