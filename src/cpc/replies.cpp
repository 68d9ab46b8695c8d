/*
 * Turns raw reply bytes into results by checking them from the outside in: first that the fixed
 * fields are present, then that the stated length agrees, then that the reply belongs to the
 * request. System replies share a four-byte head, read in one place. Security replies take two
 * steps, decodeSecurityReply for the envelope and splitSecurityStatus for the body it yields. No
 * state is kept between calls, so a caller combines the checks it needs.
 */
#include "cpc/replies.h"

#include "base/byte_reader.h"
#include "base/utf8.h"

namespace ulx::cpc {
namespace {

constexpr size_t kEndpointStatesSize = 128;
constexpr size_t kCpcVersionSize = 12;

using C = CpcConstants;

// The head of a system reply envelope.
struct SystemHead {
    uint8_t command = 0;
    uint8_t seq = 0;
    uint16_t body_length = 0;
};

// The zero defaults never reach a caller: with fewer than four bytes the reader reports itself
// incomplete and the whole head is dropped.
std::optional<SystemHead> readSystemHead(ByteReader& r) {
    SystemHead head;
    head.command = r.u8().value_or(0);
    head.seq = r.u8().value_or(0);
    head.body_length = r.u16().value_or(0);
    if (r.incomplete()) return std::nullopt;
    return head;
}

}  // namespace

CpcResult failedResult(CpcStatus status) {
    CpcResult r;
    r.status = status;
    return r;
}

// Looks at the head alone. The command, the body length and the body are left to
// decodePropertyReply or resetConfirmed, which in turn do not compare the sequence byte.
CpcStatus checkSystemReply(const Bytes& env, uint8_t request_seq) {
    ByteReader r(env);
    const auto head = readSystemHead(r);
    if (!head) return CpcStatus::STATUS_WRONG_LEN_PAYLOAD;
    if (head->seq != request_seq) return CpcStatus::STATUS_INVALID_SEQ;
    return CpcStatus::STATUS_SUCCESS;
}

CpcResult decodePropertyReply(const Bytes& env, uint32_t prop) {
    ByteReader r(env);
    const auto head = readSystemHead(r);
    if (!head) return failedResult(CpcStatus::STATUS_WRONG_LEN_PAYLOAD);
    if (head->command != C::CMD_SYSTEM_PROP_VALUE_IS)
        return failedResult(CpcStatus::STATUS_INVALID_RESPONCE);
    const auto id = r.u32();
    if (!id) return failedResult(CpcStatus::STATUS_WRONG_LEN_PAYLOAD);
    // The body is the property id and the value: its length must cover exactly that.
    if (head->body_length != C::PROP_ID_SIZE + r.remaining())
        return failedResult(CpcStatus::STATUS_PAYLOAD_NONE);
    if (*id != prop) return failedResult(CpcStatus::STATUS_DECODE_CMD);
    CpcResult out;
    out.payload = r.rest();
    return out;
}

// The length is compared before the status is read, so remaining() still counts the four status
// bytes: a bare confirmation has body_length 4.
bool resetConfirmed(const Bytes& env) {
    ByteReader r(env);
    const auto head = readSystemHead(r);
    if (!head || head->command != C::CMD_SYSTEM_RESET) return false;
    if (head->body_length != r.remaining()) return false;
    const auto status = r.u32();
    return status && *status == C::STATUS_OK;
}

CpcResult decodeSecurityReply(const Bytes& p, uint16_t cmd) {
    ByteReader r(p);
    const auto length = r.u16();
    const auto id = r.u16();
    if (!length || !id) return failedResult(CpcStatus::STATUS_WRONG_LEN_PAYLOAD);
    // Unlike the system head, this length leaves out the id in front of the body, so it must equal
    // what remains once both fields are read.
    if (*length != r.remaining()) return failedResult(CpcStatus::STATUS_PAYLOAD_NONE);
    if ((*id & C::SECURITY_RESPONSE_BIT) == 0)
        return failedResult(CpcStatus::STATUS_INVALID_RESPONCE);
    // With the response bit removed, the reply id must equal the request: 0x8004 answers command
    // 4.
    if ((*id & ~C::SECURITY_RESPONSE_BIT) != cmd) return failedResult(CpcStatus::STATUS_DECODE_CMD);
    CpcResult out;
    out.payload = r.rest();
    return out;
}

// A refusal by the secondary still comes back with ok() true, so callers must test status_security
// as well. A body of exactly four bytes gives an empty payload, not a missing one.
CpcResult splitSecurityStatus(const Bytes& body) {
    ByteReader r(body);
    const auto status = r.u32();
    if (!status) return failedResult(CpcStatus::STATUS_WRONG_LEN_PAYLOAD);
    CpcResult out;
    out.status_security = *status;
    out.payload = r.rest();
    return out;
}

CpcResult unwrapOpenThreadReply(const Bytes& p) {
    // The secondary puts a 2-byte big-endian length in front of the Spinel frame; a frame
    // shorter than 2 bytes cannot be a Spinel reply.
    if (p.size() < 4) return failedResult(CpcStatus::STATUS_WRONG_LEN_PAYLOAD);
    ByteReader r(p);
    // The length counts only the bytes behind it: 00 05 must be followed by exactly five.
    const uint16_t length = r.u16(ByteOrder::Big).value_or(0);
    CpcResult out;
    out.payload = r.rest();
    if (out.payload->size() != length) out.status = CpcStatus::STATUS_WRONG_LEN_PAYLOAD;
    return out;
}

std::optional<std::string> protocolVersionText(const Bytes& v) {
    if (v.size() != 1) return std::nullopt;
    return std::to_string(v[0]) + ".0";
}

std::optional<std::string> cpcVersionText(const Bytes& v) {
    if (v.size() != kCpcVersionSize) return std::nullopt;
    ByteReader r(v);
    // The size check above guarantees that all three four-byte reads have a value.
    const uint32_t major = *r.u32();
    const uint32_t minor = *r.u32();
    const uint32_t patch = *r.u32();
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string appVersionText(const Bytes& data) { return decodeUtf8(data, Utf8Invalid::Replace); }

std::optional<Capabilities> capabilitiesOf(const Bytes& v) {
    if (v.size() != 4) return std::nullopt;
    Capabilities caps;
    caps.raw = *ByteReader(v).u32();
    caps.security = (caps.raw & C::CPC_CAPABILITIES_SECURITY_ENDPOINT_MASK) != 0;
    return caps;
}

std::optional<std::vector<int>> openEndpointsOf(const Bytes& v) {
    if (v.size() != kEndpointStatesSize) return std::nullopt;
    // Two endpoints a byte: the even one in the low nibble, the odd one in the high nibble.
    std::vector<int> open;
    for (size_t i = 0; i < kEndpointStatesSize; ++i) {
        const uint8_t b = v[i];
        // The whole nibble is compared, so state 5 does not count as open although its lowest bit
        // is set. At i = 6, byte 0x01 reports endpoint 12 and 0x10 reports endpoint 13.
        if ((b & 0x0F) == C::ENDPOINT_STATE_OPEN) open.push_back(static_cast<int>(2 * i));
        if ((b >> 4) == C::ENDPOINT_STATE_OPEN) open.push_back(static_cast<int>(2 * i + 1));
    }
    return open;
}

}  // namespace ulx::cpc
