#include "zigbee/ezsp.h"

#include "base/byte_reader.h"
#include "console/logging.h"

namespace ulx::zigbee {

namespace {

// #name turns the identifier into its text, so ULX_EZSP_FRAME_IDS is the one list to extend, and
// name and value cannot drift apart.
#define ULX_EZSP_TABLE_ENTRY(name, value) {#name, value},
const EzspFrameIdName kFrameIds[] = {ULX_EZSP_FRAME_IDS(ULX_EZSP_TABLE_ENTRY)};
#undef ULX_EZSP_TABLE_ENTRY

}  // namespace

const EzspFrameIdName* ezspFrameIdTable(size_t* count) {
    if (count) *count = sizeof(kFrameIds) / sizeof(kFrameIds[0]);
    return kFrameIds;
}

const char* ezspFrameIdName(uint16_t frame_id) {
    for (const auto& entry : kFrameIds) {
        // The first match wins; an ID outside the list ends in nullptr, which callers must test
        // before using it as text.
        if (entry.value == frame_id) return entry.name;
    }
    return nullptr;
}

Bytes ezspBuildVersionFrame(uint8_t sequence, uint8_t protocol_version) {
    // Legacy layout, four bytes: sequence, a single control byte, a one-byte frame ID, the wanted
    // version. The cast is there because this format has one byte for the ID.
    return Bytes{sequence, 0x00, static_cast<uint8_t>(EZSP_VERSION), protocol_version};
}

Bytes ezspBuildCommandFrame(uint8_t sequence, uint16_t frame_id, const Bytes& parameters) {
    Bytes frame;
    frame.reserve(EZSP_EXTENDED_HEADER_SIZE + parameters.size());
    frame.push_back(sequence);
    frame.push_back(EZSP_FRAME_CONTROL_LOW);
    frame.push_back(EZSP_FRAME_CONTROL_HIGH);
    appendInt(frame, frame_id, 2);
    frame.insert(frame.end(), parameters.begin(), parameters.end());
    return frame;
}

std::optional<EzspResponseHeader> ezspParseResponseHeader(const Bytes& frame) {
    ByteReader r(frame);
    EzspResponseHeader header;
    // A missing byte reads as 0 here, but such a header never leaves: one incomplete() test after
    // the last read covers all five bytes.
    header.sequence = r.u8().value_or(0);
    header.frame_control_low = r.u8().value_or(0);
    header.frame_control_high = r.u8().value_or(0);
    header.frame_id = r.u16().value_or(0);
    if (r.incomplete()) return std::nullopt;
    return header;
}

std::optional<EzspVersionInfo> ezspParseVersionResponse(const Bytes& frame) {
    // Sequence, frame control, then the version fields.
    ByteReader r(frame);
    EzspVersionInfo info;
    // Skips sequence, control and the one-byte ID of the legacy reply; four more bytes must
    // follow, so the shortest accepted frame has 7.
    r.skip(3);
    info.protocol_version = r.u8().value_or(0);
    info.stack_type = r.u8().value_or(0);
    info.stack_version = r.u16().value_or(0);
    if (r.incomplete()) return std::nullopt;
    return info;
}

EzspClass::EzspClass(uint8_t protocol_version, EzspTransport& transport)
    : _transport(transport), _protocol_version(protocol_version) {}

bool EzspClass::connect(const std::string& portname, uint32_t baudrate) {
    return _transport.connect(portname, baudrate);
}

bool EzspClass::disconnect() { return _transport.disconnect(); }

bool EzspClass::reset() {
    if (!_transport.reset()) return false;
    _seq_ezsp = 0;
    return true;
}

bool EzspClass::version() {
    // The version command is the one frame sent in the legacy format.
    if (!_transport.write(ezspBuildVersionFrame(_seq_ezsp, _protocol_version))) return false;
    ++_seq_ezsp;

    const EzspTransportResponse response = _transport.response();
    if (response.status != EMBER_SUCCESS || response.frame_type != FRAME_TYPE_DATA ||
        !response.data) {
        return false;
    }
    const auto info = ezspParseVersionResponse(*response.data);
    if (!info) return false;
    // There is no negotiation: the NCP must echo the requested version.
    if (info->protocol_version != _protocol_version) {
        log::critical("Protocol version: %s, does not match the required: %s",
                      std::to_string(info->protocol_version), std::to_string(_protocol_version));
        return false;
    }
    log::debug("EZSP Stack Type: %s, Stack Version: %04x, Protocol version: %s",
               std::to_string(info->stack_type), static_cast<unsigned>(info->stack_version),
               std::to_string(info->protocol_version));
    return true;
}

EzspResult EzspClass::command(uint16_t frame_id, const Bytes& parameters) {
    const uint8_t sequence = _seq_ezsp;
    if (parameters.size() > EZSP_MAX_PARAMETERS) return EzspResult{STATUS_OVERLOW, std::nullopt};
    const Bytes frame = ezspBuildCommandFrame(sequence, frame_id, parameters);
    if (!_transport.write(frame)) return EzspResult{STATUS_WRITE_FAIL, std::nullopt};
    // From here on the sequence number has moved on whatever the outcome.
    ++_seq_ezsp;

    const EzspTransportResponse response = _transport.response();
    if (response.status != EMBER_SUCCESS) return EzspResult{response.status, std::nullopt};
    if (response.frame_type != FRAME_TYPE_DATA) {
        return EzspResult{response.frame_type == FRAME_TYPE_RST_ACK ? STATUS_RESPONSE_RST_ACK
                                                                    : STATUS_UNEXPECTED_ANSWER,
                          std::nullopt};
    }
    if (!response.data) return EzspResult{STATUS_UNEXPECTED_ANSWER, std::nullopt};
    const auto header = ezspParseResponseHeader(*response.data);
    // A frame shorter than its header answers nothing.
    if (!header) return EzspResult{STATUS_PAKET_FAIL, std::nullopt};
    // The frame ID is tested before the sequence number.
    if (header->frame_id != frame_id) return EzspResult{STATUS_FAIL_FRAME_ID, std::nullopt};
    if (header->sequence != sequence) return EzspResult{STATUS_FAIL_FRAME_SEQ, std::nullopt};
    return EzspResult{EMBER_SUCCESS, Bytes(response.data->begin() + EZSP_EXTENDED_HEADER_SIZE,
                                           response.data->end())};
}

EzspResult EzspClass::customFrame(const Bytes& payload) {
    if (payload.size() > EZSP_MAX_CUSTOM_PAYLOAD) return EzspResult{STATUS_OVERLOW, std::nullopt};
    Bytes parameters;
    parameters.reserve(payload.size() + 1);
    // The length goes in front in one byte and counts the payload alone: payload 0B 04 becomes
    // parameters 02 0B 04.
    parameters.push_back(static_cast<uint8_t>(payload.size()));
    parameters.insert(parameters.end(), payload.begin(), payload.end());
    return command(EZSP_CUSTOM_FRAME, parameters);
}

}  // namespace ulx::zigbee
