// The system and security endpoints' numbers (commands, properties, statuses) and the pure
// functions that take the secondary's replies apart, without the port. Each reply is read as
// its list of fields through ByteReader; a reply too short for its fields is a failure, never
// a value made up from missing bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "cpc/status.h"

namespace ulx::cpc {

// The numbers of the system and security protocols; CpcClass carries them as its own.
struct CpcConstants {
    static constexpr double TIMEOUT_RESPONSE_DEFAULT = 1.0;

    // System endpoint commands.
    static constexpr uint8_t CMD_SYSTEM_NOOP = 0;
    static constexpr uint8_t CMD_SYSTEM_RESET = 1;
    static constexpr uint8_t CMD_SYSTEM_PROP_VALUE_GET = 2;
    static constexpr uint8_t CMD_SYSTEM_PROP_VALUE_SET = 3;
    static constexpr uint8_t CMD_SYSTEM_PROP_VALUE_IS = 6;

    // System properties.
    static constexpr uint32_t PROP_LAST_STATUS = 0x0000;
    static constexpr uint32_t PROP_PROTOCOL_VERSION = 0x0001;
    static constexpr uint32_t PROP_CAPABILITIES = 0x0002;
    static constexpr uint32_t PROP_SECONDARY_CPC_VERSION = 0x0003;
    static constexpr uint32_t PROP_SECONDARY_APP_VERSION = 0x0004;
    static constexpr uint32_t PROP_RX_CAPABILITY = 0x0020;
    static constexpr uint32_t PROP_FC_VALIDATION_VALUE = 0x0030;
    static constexpr uint32_t PROP_BUS_BITRATE_VALUE = 0x0040;
    static constexpr uint32_t PROP_BUS_MAX_BITRATE_VALUE = 0x0050;
    static constexpr uint32_t PROP_BOOTLOADER_INFO = 0x0200;
    static constexpr uint32_t PROP_BOOTLOADER_REBOOT_MODE = 0x0202;
    static constexpr uint32_t PROP_SECURITY_STATE = 0x0301;
    static constexpr uint32_t PROP_CORE_DEBUG_COUNTERS = 0x0400;
    static constexpr uint32_t PROP_UFRAME_PROCESSING = 0x0500;
    static constexpr uint32_t PROP_ENTER_IRQ = 0x0600;
    static constexpr uint32_t PROP_ENDPOINT_ENCRYPTION = 0x0700;
    static constexpr uint32_t PROP_ENDPOINT_STATE_0 = 0x1000;  // + endpoint number, 0-255
    static constexpr uint32_t PROP_ENDPOINT_STATES = 0x1100;
    static constexpr uint32_t PROP_ENDPOINT_STATE(uint8_t endpoint) {
        return PROP_ENDPOINT_STATE_0 + endpoint;
    }

    // Capability bits.
    static constexpr uint32_t CPC_CAPABILITIES_SECURITY_ENDPOINT_MASK = 0x1;
    static constexpr uint32_t CPC_CAPABILITIES_PACKED_ENDPOINT_MASK = 0x2;
    static constexpr uint32_t CPC_CAPABILITIES_GPIO_ENDPOINT_MASK = 0x4;
    static constexpr uint32_t CPC_CAPABILITIES_UART_FLOW_CONTROL_MASK = 0x8;

    // Endpoint states.
    static constexpr uint8_t ENDPOINT_STATE_OPEN = 1;
    static constexpr uint8_t ENDPOINT_STATE_CONNECT = 5;

    // Status codes of the secondary (system endpoint).
    static constexpr uint32_t STATUS_OK = 0;
    static constexpr uint32_t STATUS_FAILURE = 1;
    static constexpr uint32_t STATUS_UNIMPLEMENTED = 2;
    static constexpr uint32_t STATUS_INVALID_ARGUMENT = 3;
    static constexpr uint32_t STATUS_INVALID_STATE = 4;
    static constexpr uint32_t STATUS_INVALID_COMMAND = 5;
    static constexpr uint32_t STATUS_INVALID_INTERFACE = 6;
    static constexpr uint32_t STATUS_INTERNAL_ERROR = 7;
    static constexpr uint32_t STATUS_SECURITY_ERROR = 8;
    static constexpr uint32_t STATUS_PARSE_ERROR = 9;
    static constexpr uint32_t STATUS_IN_PROGRESS = 10;
    static constexpr uint32_t STATUS_NOMEM = 11;
    static constexpr uint32_t STATUS_BUSY = 12;
    static constexpr uint32_t STATUS_PROP_NOT_FOUND = 13;
    static constexpr uint32_t STATUS_PACKET_DROPPED = 14;
    static constexpr uint32_t STATUS_EMPTY = 15;
    static constexpr uint32_t STATUS_CMD_TOO_BIG = 16;
    static constexpr uint32_t STATUS_NO_ACK = 17;
    static constexpr uint32_t STATUS_CCA_FAILURE = 18;
    static constexpr uint32_t STATUS_ALREADY = 19;
    static constexpr uint32_t STATUS_ITEM_NOT_FOUND = 20;
    static constexpr uint32_t STATUS_INVALID_COMMAND_FOR_PROP = 21;
    static constexpr uint32_t STATUS_RESET_POWER_ON = 112;
    static constexpr uint32_t STATUS_RESET_EXTERNAL = 113;
    static constexpr uint32_t STATUS_RESET_SOFTWARE = 114;
    static constexpr uint32_t STATUS_RESET_FAULT = 115;
    static constexpr uint32_t STATUS_RESET_CRASH = 116;
    static constexpr uint32_t STATUS_RESET_ASSERT = 117;
    static constexpr uint32_t STATUS_RESET_OTHER = 118;
    static constexpr uint32_t STATUS_RESET_UNKNOWN = 119;
    static constexpr uint32_t STATUS_RESET_WATCHDOG = 120;

    // Security endpoint commands, binding types and the secondary's statuses.
    static constexpr uint16_t BINDING_REQUEST_ID = 1;
    static constexpr uint16_t PLAIN_TEXT_KEY_SHARE_ID = 2;
    static constexpr uint16_t PUBLIC_KEY_SHARE_ID = 3;
    static constexpr uint16_t SESSION_INIT_ID = 4;
    static constexpr uint16_t UNBIND_REQUEST_ID = 5;
    static constexpr uint16_t SECURITY_RESPONSE_BIT = 0x8000;
    static constexpr uint8_t SLI_CPC_SECURITY_PROTOCOL_BINDING_TYPE_PLAINTEXT = 0;
    static constexpr uint8_t SLI_CPC_SECURITY_PROTOCOL_BINDING_TYPE_ECDH = 1;
    static constexpr uint32_t SL_STATUS_OK = 0x00;
    static constexpr uint32_t SL_STATUS_ALREADY_INITIALIZED = 0x12;
    static constexpr uint32_t SL_STATUS_INVALID_MODE = 0x24;
    static constexpr size_t BINDING_KEY_SIZE = 16;
    static constexpr size_t SESSION_RANDOM_SIZE = 64;

    // Envelope sizes.
    static constexpr size_t SECURITY_HEAD_SIZE = 4;  // length, command id
    static constexpr size_t PROP_ID_SIZE = 4;
};

// Result of an exchange: status, and on success payload (and, on the security endpoint, the
// secondary's own status).
struct CpcResult {
    CpcStatus status = CpcStatus::STATUS_SUCCESS;
    std::optional<Bytes> payload;
    std::optional<uint32_t> status_security;
    bool ok() const { return status == CpcStatus::STATUS_SUCCESS; }
};

// A failed result with the given status and nothing else.
CpcResult failedResult(CpcStatus status);

struct Capabilities {
    bool security = false;
    uint32_t raw = 0;  // the whole capability word
};

// A system reply envelope (command, sequence byte, body length, body) that must answer the
// request with sequence byte request_seq: STATUS_WRONG_LEN_PAYLOAD or STATUS_INVALID_SEQ, or
// success.
CpcStatus checkSystemReply(const Bytes& env, uint8_t request_seq);
// The value in a property reply envelope that answers property prop.
CpcResult decodePropertyReply(const Bytes& env, uint32_t prop);
// True when a reset reply envelope confirms the reset (status 0).
bool resetConfirmed(const Bytes& env);
// The body of a security reply (length, command id with the response bit, body) that answers
// command cmd.
CpcResult decodeSecurityReply(const Bytes& payload, uint16_t cmd);
// A security reply body split into the secondary's status (status_security) and its data.
CpcResult splitSecurityStatus(const Bytes& body);
// The Spinel frame behind the 2-byte big-endian length of an endpoint-12 reply; with a length
// that disagrees, STATUS_WRONG_LEN_PAYLOAD with the payload already filled in.
CpcResult unwrapOpenThreadReply(const Bytes& payload);
// Property values.
std::optional<std::string> protocolVersionText(const Bytes& value);  // "4.0"
std::optional<std::string> cpcVersionText(const Bytes& value);       // "major.minor.patch"
// Valid UTF-8 kept as it is; each byte that does not start a valid sequence becomes U+FFFD.
std::string appVersionText(const Bytes& value);
std::optional<Capabilities> capabilitiesOf(const Bytes& value);
// Numbers of the endpoints in state open, ascending, from the 128-byte state list.
std::optional<std::vector<int>> openEndpointsOf(const Bytes& value);

}  // namespace ulx::cpc
