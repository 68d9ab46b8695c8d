// Proving a pkulx container before it is flashed: every check of the decoder, and with the key
// the decrypted CTR segment's CRC chain (the key is right and the image belongs to this
// header), the unpacked LZ4 stream with its CRCs, FW_CRC32 and the source file's MD5.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "programmer/pkulx_aes_ctr.h"
#include "programmer/sign.h"

namespace ulx {

class ULXProgMessage;

enum class PkulxVerifyStatus {
    Valid,
    Invalid,
    KeyNeeded,  // encrypted, and no key was given: the image could not be looked at
};

struct PkulxVerifyResult {
    PkulxVerifyStatus status = PkulxVerifyStatus::Invalid;
    std::string reason;     // why it is not valid
    PkulxResult decoded;    // the decoder's record; its views point into the file
    bool encrypted = false;
    bool compressed = false;
    Bytes image;                // when valid: the image in clear
    uint32_t image_crc32 = 0;   // its CRC-32
    bool length_exact = false;  // false: the source length is unknown, the zero fill is kept
    std::vector<std::string> checks;  // the checks passed, in order

    bool ok() const { return status == PkulxVerifyStatus::Valid; }
};

// Checks the whole file; key is needed for an encrypted container and refused for another.
PkulxVerifyResult pkulxVerify(const Bytes& file, const PkulxAesKey* key,
                              const ULXProgMessage& messages);
// The file would go while the views point into it.
PkulxVerifyResult pkulxVerify(Bytes&& file, const PkulxAesKey* key,
                              const ULXProgMessage& messages) = delete;

}  // namespace ulx
