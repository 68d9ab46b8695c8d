// libFuzzer entry point for the CPC frame decoder: any bytes, decoded for each endpoint the
// tool awaits, in clear and under a session.
#include <cstddef>
#include <cstdint>

#include "cpc/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ulx::cpc;
    if (size < 1) return 0;
    static const uint8_t kEndpoints[] = {0, 1, 5, 12};
    const uint8_t selector = data[0];
    const ulx::Bytes frame(data + 1, data + size);
    if (frame.size() >= 5) (void)expectedFrameSize(frame.data());

    EndpointRecord awaited = makeEndpointRecord(kEndpoints[selector & 3]);
    SessionRecord session;
    session.tmp_session_key = ulx::Bytes(32, 0x5A);
    session.nonce_primary_session_id = ulx::Bytes(7, 0x01);
    session.nonce_secondary_session_id = ulx::Bytes(7, 0x02);
    const ReceivedFrame rec = decodeFrame(frame, awaited, (selector & 4) ? &session : nullptr);
    if (rec.status == CpcStatus::STATUS_SUCCESS && !rec.cpc_header) __builtin_trap();
    return 0;
}
