// libFuzzer entry point for the HDLC-lite reader: any bytes, as the line delivers them.
// Besides the sanitizers it checks that every frame handed out is within the largest frame
// and re-encodes to exactly one frame with the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "direct/hdlc_lite.h"

using namespace ulx::direct::hdlc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader reader;
    for (size_t i = 0; i < size; ++i) {
        if (reader.feed(data[i]) != Reader::Event::Frame) continue;
        const ulx::Bytes frame = reader.frame();
        if (frame.size() > MAX_FRAME) std::abort();
        const ulx::Bytes wire = encodeFrame({frame.data(), frame.size()});
        Reader again;
        int frames = 0;
        for (uint8_t b : wire) {
            if (again.feed(b) == Reader::Event::Frame) {
                ++frames;
                if (again.frame() != frame) std::abort();
            }
        }
        if (frames != 1) std::abort();
    }
    return 0;
}
