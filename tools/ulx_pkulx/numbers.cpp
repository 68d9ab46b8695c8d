#include "ulx_pkulx/numbers.h"

#include <cctype>

namespace ulx::pkulx_tool {

std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t from = hex ? 2 : 0;
    const uint64_t radix = hex ? 16 : 10;
    if (text.size() == from) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = from; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (hex ? !std::isxdigit(c) : !std::isdigit(c)) return std::nullopt;
        const uint64_t digit = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (value > (max - digit) / radix) return std::nullopt;
        value = value * radix + digit;
    }
    return value;
}

}  // namespace ulx::pkulx_tool
