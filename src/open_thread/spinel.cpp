#include "open_thread/spinel.h"

#include <fmt/format.h>

#include "base/byte_reader.h"

namespace ulx::open_thread {

namespace {

std::string dumpOrNone(const std::optional<Bytes>& bytes) {
    return bytes ? hexString(*bytes, " ") : "NONE";
}

}  // namespace

std::string spinelResultToText(const SpinelResult& result) {
    std::string text = fmt::format("status: {}, raw: [{}], payload: [{}]", result.status,
                                   dumpOrNone(result.raw), dumpOrNone(result.payload));
    // Key and property status are appended only when decoded, so a result that failed early prints
    // a shorter line.
    if (result.key) text += fmt::format(", key: 0x{:X}", *result.key);
    if (result.status_setProp) text += fmt::format(", status_setProp: {}", *result.status_setProp);
    return text;
}

SpinelProtocolInterface::SpinelProtocolInterface(SpinelTransport& transport) : _transport(transport) {}

bool SpinelProtocolInterface::connect(const std::string& portname, uint32_t baudrate) {
    return _transport.connect(portname, baudrate);
}

bool SpinelProtocolInterface::disconnect() { return _transport.disconnect(); }

void SpinelProtocolInterface::setTimeout(double timeout) { _transport.setTimeout(timeout); }

double SpinelProtocolInterface::getTimeout() const { return _transport.getTimeout(); }

Bytes SpinelProtocolInterface::_encode(uint64_t value) {
    Bytes out;
    // The loop body runs before the test so that 0 still gives one byte, 0x00. For 0x3C01 the low
    // group 0x01 goes out as 0x81 because 0x78 remains, then 0x78 ends the number: 81 78.
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(byte);
    } while (value);
    return out;
}

// The reverse of _encode for the front of a buffer: 81 78 05 gives the value 0x3C01 and the rest
// 05. Empty when no packed integer can be read.
std::optional<SpinelDecoded> SpinelProtocolInterface::_decode(const Bytes& bytes) {
    ByteReader r(bytes);
    const auto value = r.packedUint();
    if (!value) return std::nullopt;
    SpinelDecoded decoded;
    decoded.value = *value;
    decoded.rest = r.rest();
    return decoded;
}

SpinelResult SpinelProtocolInterface::_send_cmd(uint8_t header, uint64_t cmd, const Bytes& data) {
    Bytes frame{header};
    const Bytes packed_cmd = _encode(cmd);
    frame.insert(frame.end(), packed_cmd.begin(), packed_cmd.end());
    frame.insert(frame.end(), data.begin(), data.end());
    _transport.send(frame);
    const SpinelTransportResponse response = _transport.response();

    SpinelResult result;
    result.status = response.status;
    if (result.status != STATUS_SUCCESS) return result;
    if (!response.raw) {
        result.status = STATUS_WRONG_LEN;
        return result;
    }
    result.raw = *response.raw;
    if (response.raw->size() < 3) {
        result.status = STATUS_WRONG_LEN;
        return result;
    }
    // Header (not examined), packed command, for a value-is reply the packed key, payload.
    ByteReader r(*response.raw);
    r.skip(1);
    const auto command = r.packedUint();
    if (!command) {
        result.status = STATUS_DECODE_CMD;
        return result;
    }
    if (r.atEnd()) {
        result.status = STATUS_PAYLOAD_NONE;
        return result;
    }
    if (*command != CMD_PROP_VALUE_IS) {
        result.payload = r.rest();
        return result;
    }
    const auto key = r.packedUint();
    if (!key) {
        result.status = STATUS_DECODE_KEY;
        return result;
    }
    if (r.atEnd()) {
        result.status = STATUS_PAYLOAD_NONE;
        return result;
    }
    result.key = *key;
    result.payload = r.rest();
    return result;
}

// Sends the two bytes 80 01. Success means that a reply arrived and decoded with a payload; its
// content is not compared.
bool SpinelProtocolInterface::reset() {
    return _send_cmd(HEADER_ASYNC, CMD_RESET, {}).status == STATUS_SUCCESS;
}

SpinelResult SpinelProtocolInterface::getProp(uint64_t key, const Bytes& data,
                                              std::optional<size_t> lenght) {
    Bytes request = _encode(key);
    request.insert(request.end(), data.begin(), data.end());
    SpinelResult result = _send_cmd(HEADER_DEFAULT, CMD_PROP_VALUE_GET, request);
    if (result.status != STATUS_SUCCESS) return result;
    // The later check wins: a reply with both another key and another length ends as
    // STATUS_WRONG_LEN_PAYLOAD. The payload stays in the result either way.
    if (!result.key || *result.key != key) result.status = STATUS_NO_CMP_KEY;
    if (lenght && (!result.payload || result.payload->size() != *lenght)) {
        result.status = STATUS_WRONG_LEN_PAYLOAD;
    }
    return result;
}

// A set is answered through the last-status property, not through the key that was written. A
// payload of 00 means accepted; a payload of 03 gives status_setProp 3 and STATUS_LAST_STATUS.
SpinelResult SpinelProtocolInterface::setProp(uint64_t key, const Bytes& data) {
    Bytes request = _encode(key);
    request.insert(request.end(), data.begin(), data.end());
    SpinelResult result = _send_cmd(HEADER_DEFAULT, CMD_PROP_VALUE_SET, request);
    if (result.status != STATUS_SUCCESS) return result;
    if (!result.key || *result.key != SPINEL_PROP_LAST_STATUS) result.status = STATUS_NO_CMP_KEY;
    // The payload is one packed status and nothing after it.
    ByteReader r = result.payload ? ByteReader(*result.payload) : ByteReader();
    const auto status = r.packedUint();
    if (!status) {
        result.status = STATUS_DECODE_CMD;
        return result;
    }
    // What remains after the packed status replaces the payload, so it is empty after a
    // well-formed reply.
    result.payload = r.rest();
    if (!result.payload->empty()) result.status = STATUS_WRONG_LEN_PAYLOAD;
    result.status_setProp = *status;
    // Checked last, so a status other than OK overrides a key or length mismatch found above.
    if (*status != SPINEL_STATUS_OK) {
        result.status = STATUS_LAST_STATUS;
        return result;
    }
    return result;
}

}  // namespace ulx::open_thread
