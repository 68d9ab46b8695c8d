// What the EZSP layer needs of the object that carries its frames, and the frame-type codes
// by which a transport says what it delivered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace ulx::zigbee {

constexpr uint8_t FRAME_TYPE_DATA = 0;
constexpr uint8_t FRAME_TYPE_ACK = 1;
constexpr uint8_t FRAME_TYPE_NAK = 2;
constexpr uint8_t FRAME_TYPE_RST = 3;
constexpr uint8_t FRAME_TYPE_RST_ACK = 4;
constexpr uint8_t FRAME_TYPE_ERROR = 5;
constexpr uint8_t FRAME_TYPE_UNKNOWN = 6;
constexpr uint8_t FRAME_TYPE_EMPTY = 7;

struct EzspTransportResponse {
    uint32_t status = 0;                // a ZigbeeStatus code; EMBER_SUCCESS when a frame arrived
    std::optional<uint8_t> frame_type;  // present on success
    std::optional<Bytes> data;          // the EZSP frame with its header, present on success
};

class EzspTransport {
public:
    virtual ~EzspTransport() = default;
    virtual bool connect(const std::string& portname, uint32_t baudrate) = 0;
    virtual bool disconnect() = 0;
    virtual bool reset() = 0;
    virtual bool write(const Bytes& frame) = 0;
    virtual EzspTransportResponse response() = 0;
    // While held, the acknowledgement that ends an exchange may wait for the next frame
    // written and go out with it in one write (the same bytes, in the same order): for a run
    // of exchanges that follow each other at once. Releasing sends one still waiting.
    virtual void holdAcknowledgements(bool /*hold*/) {}
};

}  // namespace ulx::zigbee
