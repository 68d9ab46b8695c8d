// libFuzzer entry point for the ASH reader: any bytes, as the line delivers them. Besides the
// sanitizers it checks that every frame handed out re-encodes to a frame that decodes to the
// same thing, and that a DATA frame's data stays within the largest EZSP frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "direct/ash_frame.h"

using namespace ulx::direct::ash;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader reader;
    for (size_t i = 0; i < size; ++i) {
        if (reader.feed(data[i]) != Reader::Event::Frame) continue;
        const Frame f = reader.frame();
        if (f.kind == FrameKind::Data && (f.data.size() > MAX_DATA || f.data.empty())) std::abort();
        ulx::Bytes wire;
        if (f.kind == FrameKind::Data) {
            wire = encodeData(f.frm_num, f.ack_num, f.re_tx, {f.data.data(), f.data.size()});
        } else {
            wire = encodeFrame(f.control, {f.data.data(), f.data.size()});
        }
        Reader again;
        Reader::Event last = Reader::Event::None;
        for (uint8_t b : wire) last = again.feed(b);
        if (last != Reader::Event::Frame || again.frame().control != f.control ||
            again.frame().data != f.data)
            std::abort();
    }
    return 0;
}
