// libFuzzer entry point for the pkulx container decoder. Besides the sanitizers, it checks
// that every window the decoder hands back lies inside the input and that a success always
// carries a complete inner container.
//
// Random changes almost never keep a file's MD5 and CRC-32 values right, so each input is
// also decoded with its checksums made to match: once with the MD5 repaired, once with the
// inner header and segment CRCs repaired as well. That takes the fuzzer past the checksums
// into the section walk and the header fields.
#include <openssl/evp.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "programmer/message.h"
#include "programmer/sign.h"

namespace {

using S = ulx::ULXProgSign;

bool inside(const ulx::ULXByteView& v, const uint8_t* data, size_t size) {
    if (v.size() == 0) return true;
    return v.data() >= data && v.size() <= size &&
           static_cast<size_t>(v.data() - data) <= size - v.size();
}

void check(const uint8_t* data, size_t size) {
    static const ulx::ULXProgMessage messages;
    const ulx::PkulxResult r = S::decoder(data, size, messages);
    if (r.error != S::ERROR_OK) {
        if (r.error != S::ERROR_INVALID || r.error_str.empty()) std::abort();
        return;
    }
    if (!r.error_str.empty()) std::abort();
    if (!inside(r.pkulx_data, data, size) || !inside(r.pkulx_dict.bin_data, data, size)) {
        std::abort();
    }
    if (r.pkulx_data.size() < S::PKULX_MIN_CONTAINER_SIZE ||
        r.pkulx_dict.bin_data.size() + S::PKULX_OFFSET_IMAGE != r.pkulx_data.size() ||
        r.pkulx_dict.chip == S::CHIP_UNKNOWN || r.pkulx_dict.family == S::FAMILY_UNKNOWN) {
        std::abort();
    }
}

bool isSigned(const std::vector<uint8_t>& f) {
    return f.size() >= S::PKULX_SIGNATURE_LEGHT &&
           std::memcmp(f.data(), S::PKULX_SIGNATURE_START.data(),
                       S::PKULX_SIGNATURE_START.size()) == 0;
}

void putLe32(std::vector<uint8_t>& f, size_t off, uint32_t v) { ulx::writeInt(f, off, v, 4); }

uint32_t crc(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

void fixMd5(std::vector<uint8_t>& f) {
    unsigned int len = 0;
    EVP_Digest(f.data() + 30, f.size() - 30, f.data() + 14, &len, EVP_md5(), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check(data, size);

    std::vector<uint8_t> f(data, data + size);
    const bool is_signed = isSigned(f);
    if (is_signed) {
        fixMd5(f);
        check(f.data(), f.size());
    }

    size_t offset = 0;
    if (is_signed) {
        offset = static_cast<size_t>(ulx::ulx_costruct_int(f.data() + 34, 4, 4));
    }
    if (offset <= f.size() && f.size() - offset >= S::PKULX_MIN_CONTAINER_SIZE) {
        const uint32_t header_crc = crc(f.data() + offset + 4, S::PKULX_HEADER_SIZE - 4);
        putLe32(f, offset, header_crc);
        putLe32(f, offset + 84, header_crc);
        putLe32(f, offset + 80, crc(f.data() + offset + 84, f.size() - offset - 84));
        if (is_signed) fixMd5(f);
        check(f.data(), f.size());
    }
    return 0;
}
