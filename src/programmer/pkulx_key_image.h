// The payload of a key image (type KEY): FF FF, the 16-byte bootloader decryption key,
// FF FF FF FF, the 64-byte bootloader-signing public key (X then Y of a P-256 point), FF FF.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace ulx {

constexpr size_t PKULX_KEY_PAYLOAD_SIZE = 88;

// The payload; wipe it when done (it holds the bootloader key).
Bytes pkulxKeyPayload(const std::array<uint8_t, 16>& bootloader_key,
                      const std::array<uint8_t, 64>& signing_public_key);
// Whether the first 88 bytes of a field have the payload's FF markers where they belong.
bool pkulxKeyPayloadMarked(ByteView field);

// The bootloader key from its file's content: 16 raw bytes or 32 hexadecimal digits (blanks and
// line ends ignored). The content is wiped either way.
std::optional<std::array<uint8_t, 16>> pkulxParseBootloaderKey(std::string& content,
                                                               std::string* why);

// The signing public key from its file's content: a PEM public key on the P-256 curve, or 64
// raw bytes X then Y. The point must lie on the curve.
std::optional<std::array<uint8_t, 64>> pkulxParseSigningPublicKey(const Bytes& content,
                                                                  std::string* why);

}  // namespace ulx
