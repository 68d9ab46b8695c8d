// libFuzzer entry point for the Z-Wave Serial API receiver: any bytes, taken apart frame by
// frame as the receive loop does, classic and extended. Besides the sanitizers it checks that
// each step stays within the bytes and takes at least one byte unless it waits for more, and
// that a whole frame is judged on its own bytes only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "serial_api/ulx_sapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ulx::sapi;
    if (size < 1) return 0;
    const bool ext = data[0] & 1;
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    while (left > 0) {
        const ParseResult r = parseFrame(p, left, ext);
        if (r.status == ParseStatus::Incomplete) {
            if (r.consumed != 0) std::abort();
            break;
        }
        if (r.consumed == 0 || r.consumed > left) std::abort();
        if (r.status == ParseStatus::Frame) {
            if (r.result.empty() || r.result[0] != RECV_OK) std::abort();
            const ParseResult alone = parseFrame(p, r.consumed, ext);
            if (alone.status != ParseStatus::Frame || alone.consumed != r.consumed ||
                alone.result != r.result) {
                std::abort();
            }
        } else if (r.code == RECV_OK) {
            std::abort();
        }
        p += r.consumed;
        left -= r.consumed;
    }
    return 0;
}
