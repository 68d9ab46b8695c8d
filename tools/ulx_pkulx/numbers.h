// Numbers on ulx_pkulx's command line: decimal, or hexadecimal after 0x; no sign, no octal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ulx::pkulx_tool {

// The number, when text is one and not above max.
std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max);

}  // namespace ulx::pkulx_tool
