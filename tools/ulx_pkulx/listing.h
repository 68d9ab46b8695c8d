// What ulx_pkulx prints about a decoded container: the listing of its header and records,
// and the same as one JSON object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "programmer/sign.h"

namespace ulx::pkulx_tool {

constexpr int kExitValid = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;
// Containers stay below a few megabytes; refuse to pull anything huge into memory.
constexpr uint64_t kMaxContainerFile = 64ull * 1024 * 1024;

std::string hex32(uint32_t v);
// Names come from the file: keep control characters off the terminal.
std::string printable(const std::string& s);
// UTC date of a time stamp, or an empty text when it lies beyond year 9999.
std::string utcDate(uint64_t ts);

void printListing(const std::string& path, size_t file_size, const PkulxResult& r);
nlohmann::json toJson(const std::string& path, size_t file_size, const PkulxResult& r);
// JSON as the tool prints it: indented, invalid UTF-8 replaced.
std::string jsonText(const nlohmann::json& j);

}  // namespace ulx::pkulx_tool
