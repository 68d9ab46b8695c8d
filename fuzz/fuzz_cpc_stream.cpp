// libFuzzer entry point for the CPC stream receiver: any bytes, as the line delivers them,
// hunted for frames and each frame decoded. Besides the sanitizers it checks that the hunt
// only moves forward and within the bytes, that every frame it hands out has a good header
// and the size its length field gives, and that the frames found do not depend on how the
// bytes were split into reads (the first input byte picks the split).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cpc/frame.h"

namespace {

using namespace ulx::cpc;

struct Found {
    size_t at;
    size_t size;
    bool operator==(const Found& o) const { return at == o.at && size == o.size; }
};

// Runs the hunt over buf[0, size) as a receiver would, the bytes arriving `chunk` at a time.
std::vector<Found> hunt(const uint8_t* buf, size_t size, size_t chunk) {
    std::vector<Found> found;
    size_t pos = 0;
    size_t have = chunk == 0 ? size : 0;
    for (;;) {
        if (have > size) have = size;
        const size_t before = pos;
        const Hunt h = huntFrame(buf, have, pos);
        if (pos < before || pos > have) std::abort();
        switch (h.step) {
            case HuntStep::FRAME:
                if (h.size < SLI_CPC_HDLC_HEADER_RAW_SIZE || pos + h.size > have ||
                    buf[pos] != SLI_CPC_HDLC_FLAG_VAL || !headerChecksumValid(buf + pos) ||
                    expectedFrameSize(buf + pos) != h.size) {
                    std::abort();
                }
                found.push_back({pos, h.size});
                pos += h.size;
                break;
            case HuntStep::BAD_HEADER:
                // Only the flag of the bad header is dropped.
                if (pos <= before || buf[pos - 1] != SLI_CPC_HDLC_FLAG_VAL) std::abort();
                break;
            case HuntStep::NEED_MORE:
                if (h.need == 0) std::abort();
                if (have == size) return found;
                have += chunk;
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t chunk = data[0] % 16;  // 0: all at once
    const uint8_t* buf = data + 1;
    const size_t n = size - 1;

    const std::vector<Found> whole = hunt(buf, n, 0);
    if (chunk != 0 && hunt(buf, n, chunk) != whole) std::abort();

    // Every frame handed out decodes without trouble for each endpoint the tool awaits, in
    // clear and under a session.
    SessionRecord session;
    session.tmp_session_key = ulx::Bytes(32, 0x5A);
    session.nonce_primary_session_id = ulx::Bytes(7, 0x01);
    session.nonce_secondary_session_id = ulx::Bytes(7, 0x02);
    for (const Found& f : whole) {
        const ulx::Bytes frame(buf + f.at, buf + f.at + f.size);
        EndpointRecord awaited = makeEndpointRecord(frame[SLI_CPC_HDLC_ADDRESS_POS]);
        const ReceivedFrame rec =
            decodeFrame(frame, awaited, (data[0] & 0x80) ? &session : nullptr);
        // The header was good, so decoding gets past it.
        if (rec.status == CpcStatus::STATUS_INVALID_CRC_HEADER || !rec.cpc_header) std::abort();
    }
    return 0;
}
