/*
 * Turns selector text into a FrameSelector and tests outgoing frames against it, using the
 * per-endpoint index when an endpoint is named and the overall index otherwise.
 */
#include "cpc_options.h"

#include <cctype>
#include <cstdlib>

namespace sim {

bool FrameSelector::matches(uint64_t index_all, int endpoint_of_frame,
                            uint64_t index_on_endpoint) const {
    uint64_t index = index_all;
    if (endpoint >= 0) {
        if (endpoint != endpoint_of_frame) return false;
        index = index_on_endpoint;
    }
    return onwards ? index >= n : index == n;
}

namespace {

std::optional<uint64_t> number(const std::string& text) {
    // Eighteen digits fit in 64 bits, so strtoull cannot overflow; signs and spaces fail the digit
    // check.
    if (text.empty() || text.size() > 18) return std::nullopt;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

// "12/3+" gives endpoint 12, n 3 and onwards. Zero is refused because frames are counted from 1.
std::optional<FrameSelector> parseSelector(const std::string& text) {
    FrameSelector s;
    std::string rest = text;
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        const auto ep = number(rest.substr(0, slash));
        if (!ep || *ep > 255) return std::nullopt;
        s.endpoint = static_cast<int>(*ep);
        rest = rest.substr(slash + 1);
    }
    if (!rest.empty() && rest.back() == '+') {
        s.onwards = true;
        rest.pop_back();
    }
    const auto n = number(rest);
    if (!n || *n == 0) return std::nullopt;
    s.n = *n;
    return s;
}

}  // namespace sim
