// The key files of ulx_pkulx: private files (mode 0600 or stricter, the caller's own, regular)
// read with the shared secret-file rules, never shown anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "programmer/pkulx_aes_ctr.h"

namespace ulx::pkulx_tool {

// The AES-256 key and IV of --aes-key: 48 raw bytes or 96 hexadecimal digits.
std::optional<PkulxAesKey> readAesKeyFile(const std::string& path, std::string* why);
// The bootloader key of --bootloader-key: 16 raw bytes or 32 hexadecimal digits, and the MD5
// input it adds (the file as read).
std::optional<std::array<uint8_t, 16>> readBootloaderKeyFile(const std::string& path,
                                                             std::string& file_bytes,
                                                             std::string* why);

}  // namespace ulx::pkulx_tool
