// libFuzzer entry point for verify's decryption and decompression path, with a fixed key.
//
// The first byte chooses how the rest is used:
//   bit 2 set: the rest is a whole file, verified with the key and without it;
//   else:      the rest is the image field in clear, put into an encrypted container made
//              with the key (the "LZ4" flag when bit 0 is set, the section records when bit 1
//              is), so that every input gets past the CRC chain to the LZ4 stream and the
//              checks behind it.
// Besides the sanitizers it checks that a stream verify accepts unpacks with liblz4's own
// decoder to the same bytes, and that only a valid result carries an image.
#include <lz4.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "programmer/message.h"
#include "programmer/pkulx_checksums.h"
#include "programmer/pkulx_packer.h"
#include "programmer/pkulx_verify.h"
#include "programmer/sign.h"

namespace {

using S = ulx::ULXProgSign;

const ulx::PkulxAesKey& fixedKey() {
    static const ulx::PkulxAesKey key = [] {
        ulx::PkulxAesKey k;
        for (size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<uint8_t>(0x10 + i);
        // The low word wraps inside the first blocks.
        for (size_t i = 0; i < 12; ++i) k.iv[i] = static_cast<uint8_t>(0xA0 + i);
        k.iv[12] = k.iv[13] = k.iv[14] = 0xFF;
        k.iv[15] = 0xFD;
        return k;
    }();
    return key;
}

void check(const ulx::Bytes& file, const ulx::PkulxAesKey* key) {
    static const ulx::ULXProgMessage messages;
    const ulx::PkulxVerifyResult r = ulx::pkulxVerify(file, key, messages);
    if (!r.ok()) {
        if (r.reason.empty() || !r.image.empty()) std::abort();
        return;
    }
    if (!r.compressed) return;
    // The stream as verify saw it: decrypt the field again and let liblz4 unpack it.
    ulx::Bytes tail(r.decoded.pkulx_data.begin() + S::PKULX_HEADER_SIZE,
                    r.decoded.pkulx_data.end());
    if (r.encrypted && !ulx::pkulxAesCtr(tail.data(), tail.size(), *key)) std::abort();
    const uint8_t* field = tail.data() + S::PKULX_HEADER_AES_CTR_SIZE;
    const uint32_t clen = static_cast<uint32_t>(ulx::ulx_costruct_int(field, 4, 4));
    std::vector<char> out(r.image.size() + 1);
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(field + 13), out.data(),
                                      static_cast<int>(clen), static_cast<int>(out.size()));
    if (n != static_cast<int>(r.image.size()) ||
        !std::equal(r.image.begin(), r.image.end(), reinterpret_cast<uint8_t*>(out.data()))) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const ulx::Bytes rest(data + 1, data + size);
    const ulx::PkulxAesKey& key = fixedKey();
    if (mode & 4) {
        check(rest, &key);
        check(rest, nullptr);
        return 0;
    }
    if (rest.empty()) return 0;
    const bool lz4 = mode & 1;
    ulx::PkulxHeaderFields h;
    h.base_addr = 0x08006000;
    h.filename = "fuzz.bin";
    h.type = S::PKULX_TYPE_APP;
    h.obj = S::PKULX_OBJ_FORMAT_BIN | S::PKULX_OBJ_FORMAT_AES_CTR | (lz4 ? S::PKULX_OBJ_FORMAT_LZ4 : 0);
    h.family = S::FAMILY_EFR32MG24;
    h.chip = 33;
    const auto inner = ulx::pkulxInnerContainer(h, rest, &key);
    if (!inner) std::abort();
    if (!(mode & 2)) {
        check(*inner, &key);
        return 0;
    }
    // Records that agree with the field, so that the checks behind them are reached.
    ulx::Bytes field = rest;
    field.resize(ulx::pkulxZeroFilled(field.size()), 0);
    std::vector<ulx::PkulxSection> sections;
    if (lz4 && field.size() >= S::PKULX_LZ4_PREFIX_SIZE) {
        const uint32_t clen = static_cast<uint32_t>(ulx::ulx_costruct_int(field, 4));
        const size_t in_field =
            std::min<size_t>(clen, field.size() - S::PKULX_LZ4_PREFIX_SIZE);
        ulx::PkulxSection s{S::PKULX_SIGNATURE_SECTION_TYPE_LZ4, ulx::Bytes(field.begin(), field.begin() + 8)};
        ulx::appendInt(s.value, ulx::pkulxCrc32(field.data() + S::PKULX_LZ4_PREFIX_SIZE, in_field), 4);
        s.value.insert(s.value.end(), field.begin() + 8, field.begin() + 12);
        sections.push_back(std::move(s));
    }
    sections.push_back({S::PKULX_SIGNATURE_SECTION_TYPE_AES_CRC, ulx::ulx_int_toarr(key.crc(), 4)});
    sections.push_back({S::PKULX_SIGNATURE_SECTION_TYPE_FW_CRC32,
                        ulx::ulx_int_toarr(ulx::pkulxCrc32(field), 4)});
    check(ulx::pkulxSignedFile(*inner, sections), &key);
    return 0;
}
