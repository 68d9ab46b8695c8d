// AES-256 in counter mode as pkulx containers use it: the first counter block is the IV, and
// for each next block only its last four bytes count up, as one big-endian number that wraps
// from FF FF FF FF to 00 00 00 00 without carrying into the byte before them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace ulx {

// The key and IV of an encrypted container; wiped when it goes.
struct PkulxAesKey {
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 16> iv{};

    PkulxAesKey() = default;
    PkulxAesKey(const PkulxAesKey&) = default;
    PkulxAesKey& operator=(const PkulxAesKey&) = default;
    ~PkulxAesKey();

    // The AES_CRC record's value: CRC-32 over the key followed by the IV.
    uint32_t crc() const;
};

// A key of `size` bytes from a key file's content: the raw bytes, or twice as many hexadecimal
// digits with blanks and line ends anywhere. The content is wiped either way.
std::optional<Bytes> pkulxKeyFileBytes(std::string& content, size_t size);

// The key and IV from a key file's content: the 32-byte key then the 16-byte IV, as 48 raw
// bytes or as 96 hexadecimal digits (blanks and line ends ignored). Nothing, with the reason in
// *why, otherwise. The content is wiped either way.
std::optional<PkulxAesKey> pkulxParseAesKey(std::string& content, std::string* why);

// Encrypts, or decrypts (the same operation), size bytes in place. False when the
// cryptographic library fails; the data is then in no defined state.
bool pkulxAesCtr(uint8_t* data, size_t size, const PkulxAesKey& key);

}  // namespace ulx
