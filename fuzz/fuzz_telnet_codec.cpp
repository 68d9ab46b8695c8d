// libFuzzer entry point for the telnet / RFC 2217 decoder: any bytes from a server. Besides the
// sanitizers it checks that the decoding does not depend on how the bytes were split between
// reads, that every answer is one whole negotiation command, that no sub-negotiation exceeds
// its bound, and that data escaped for the wire decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/telnet_codec.h"

namespace {

using namespace ulx::telnet;

TelnetCodec client() {
    TelnetCodec codec({kOptionBinary, kOptionSuppressGoAhead, kOptionComPort},
                      {kOptionBinary, kOptionSuppressGoAhead});
    codec.start();
    return codec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the size of the pieces the rest arrives in.
    const size_t piece = data[0] % 16 + 1;
    const uint8_t* bytes = data + 1;
    const size_t n = size - 1;

    auto whole = client();
    Decoded at_once;
    whole.feed(bytes, n, at_once);

    auto split = client();
    Decoded in_pieces;
    for (size_t at = 0; at < n; at += piece)
        split.feed(bytes + at, std::min(piece, n - at), in_pieces);

    if (at_once.data != in_pieces.data || at_once.replies != in_pieces.replies ||
        at_once.subnegotiations != in_pieces.subnegotiations ||
        whole.droppedSubnegotiations() != split.droppedSubnegotiations()) {
        std::abort();
    }
    if (at_once.replies.size() % 3 != 0) std::abort();
    for (size_t i = 0; i < at_once.replies.size(); i += 3) {
        const uint8_t verb = at_once.replies[i + 1];
        if (at_once.replies[i] != kIac || verb < kWill || verb > kDont) std::abort();
    }
    for (const auto& sub : at_once.subnegotiations) {
        if (sub.empty() || sub.size() > kMaxSubnegotiation) std::abort();
        if (const auto m = parseComPort(sub)) {
            if (m->value.size() + 2 != sub.size()) std::abort();
            baudrateValue(m->value);
        }
    }
    for (uint8_t o = 0; o < 4; ++o) {
        if (whole.local(o) != split.local(o) || whole.remote(o) != split.remote(o)) std::abort();
    }

    // The same bytes as data: escaped for the wire, they come back as they were, and ask for
    // nothing.
    auto plain = client();
    Decoded echoed;
    const ulx::Bytes raw(bytes, bytes + n);
    const ulx::Bytes wire = escaped(raw);
    for (size_t at = 0; at < wire.size(); at += piece)
        plain.feed(wire.data() + at, std::min(piece, wire.size() - at), echoed);
    if (echoed.data != raw || !echoed.replies.empty() || !echoed.subnegotiations.empty())
        std::abort();
    return 0;
}
