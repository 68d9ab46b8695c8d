// libFuzzer entry point for the binding-key text of --key: any text, parsed into key bytes.
// Besides the sanitizers it checks that a parsed key has one byte per two hexadecimal digits
// and reads back the same when written out again, and that a refused text holds a character
// that is neither a hexadecimal digit nor white space, or an odd digit.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cpc/cpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto key = ulx::cpc::parseBindingKey(text);
    size_t digits = 0;
    bool other = false;
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            ++digits;
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            other = true;
        }
    }
    if (key) {
        if (other || key->size() * 2 != digits) std::abort();
        static const char kHex[] = "0123456789abcdef";
        std::string again;
        for (const uint8_t b : *key) {
            again.push_back(kHex[b >> 4]);
            again.push_back(kHex[b & 0x0F]);
            again.push_back(' ');
        }
        const auto back = ulx::cpc::parseBindingKey(again);
        if (!back || *back != *key) std::abort();
    } else if (!other && digits % 2 == 0) {
        // Only digits in pairs and white space, yet refused: a pair split by white space.
        bool split = false;
        size_t run = 0;
        for (const char c : text) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                ++run;
            } else {
                if (run % 2 != 0) split = true;
                run = 0;
            }
        }
        if (!split) std::abort();
    }
    return 0;
}
