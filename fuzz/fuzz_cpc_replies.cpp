// libFuzzer entry point for the replies of the CPC secondary on the system and security
// endpoints and the endpoint-12 envelope: any bytes, taken apart by every reply decoder.
// Besides the sanitizers it checks what a success promises: a property value is the tail of
// the envelope, a security body the tail of its reply, and the texts are well formed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cpc/cpc.h"

namespace {

using namespace ulx::cpc;
using ulx::Bytes;

bool isTail(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() &&
           std::equal(part.begin(), part.end(), whole.end() - static_cast<long>(part.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    // The first bytes choose what the reply should answer.
    const uint32_t prop = static_cast<uint32_t>(data[0] | data[1] << 8);
    const uint16_t cmd = static_cast<uint16_t>(data[2] & 0x07);
    const uint8_t seq = data[3];
    const Bytes in(data + 4, data + size);

    const CpcStatus sys = checkSystemReply(in, seq);
    if (sys == CpcStatus::STATUS_SUCCESS && (in.size() < 4 || in[1] != seq)) std::abort();

    const CpcResult value = decodePropertyReply(in, prop);
    if (value.ok()) {
        if (!value.payload || value.payload->size() + 8 != in.size() || !isTail(*value.payload, in))
            std::abort();
        if (in[0] != CpcClass::CMD_SYSTEM_PROP_VALUE_IS) std::abort();
    } else if (value.payload) {
        std::abort();
    }
    (void)resetConfirmed(in);

    const CpcResult sec = decodeSecurityReply(in, cmd);
    if (sec.ok()) {
        if (!sec.payload || sec.payload->size() + 4 != in.size() || !isTail(*sec.payload, in))
            std::abort();
        const CpcResult split = splitSecurityStatus(*sec.payload);
        if (split.ok() &&
            (!split.status_security || split.payload->size() + 4 != sec.payload->size()))
            std::abort();
    }

    const CpcResult spinel = unwrapOpenThreadReply(in);
    if (spinel.ok() && (!spinel.payload || spinel.payload->size() + 2 != in.size() ||
                        spinel.payload->size() != static_cast<size_t>(in[0] << 8 | in[1]))) {
        std::abort();
    }

    // The property values, from the same bytes.
    if (const auto v = protocolVersionText(in); v && in.size() != 1) std::abort();
    if (const auto v = cpcVersionText(in); v && (in.size() != 12 || v->empty())) std::abort();
    const std::string app = appVersionText(in);
    // The text is valid UTF-8 already: taking it apart again changes nothing.
    if (appVersionText(Bytes(app.begin(), app.end())) != app) std::abort();
    if (const auto caps = capabilitiesOf(in); caps && caps->security != ((caps->raw & 1) != 0))
        std::abort();
    if (const auto open = openEndpointsOf(in)) {
        int last = -1;
        for (int ep : *open) {
            if (ep <= last || ep > 255) std::abort();
            last = ep;
        }
    }
    return 0;
}
