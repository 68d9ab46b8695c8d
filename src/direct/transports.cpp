#include "direct/transports.h"

#include "console/logging.h"
#include "open_thread/status.h"
#include "zigbee/status.h"

namespace ulx::direct {

bool ZigbeeAshClass::connect(const std::string& /*portname*/, uint32_t /*baudrate*/) {
    return _link.port() != nullptr;
}

bool ZigbeeAshClass::disconnect() { return true; }

bool ZigbeeAshClass::reset() {
    if (_link.reset()) return true;
    log::error("%s", _link.describe());
    return false;
}

bool ZigbeeAshClass::write(const Bytes& frame) { return _link.send(frame); }

zigbee::EzspTransportResponse ZigbeeAshClass::response() {
    zigbee::EzspTransportResponse out;
    const auto frame = _link.receive();
    if (frame) {
        out.status = zigbee::EMBER_SUCCESS;
        out.frame_type = zigbee::FRAME_TYPE_DATA;
        out.data = *frame;
        return out;
    }
    // Why the exchange ended goes to the log by name; the EZSP layer gets the frame type or
    // status that stands for it.
    log::error("%s", _link.describe());
    switch (_link.reason()) {
        case AshReason::UnexpectedRstAck:
            out.status = zigbee::EMBER_SUCCESS;
            out.frame_type = zigbee::FRAME_TYPE_RST_ACK;
            out.data = Bytes{};
            break;
        case AshReason::NcpError:
            out.status = zigbee::EMBER_SUCCESS;
            out.frame_type = zigbee::FRAME_TYPE_ERROR;
            out.data = Bytes{};
            break;
        default:
            // Nothing good came: damaged frames only, or silence.
            out.status = _link.damagedFrames() > 0 ? zigbee::STATUS_CRC_FAIL
                                                    : zigbee::STATUS_RESPONSE_TIMOUT;
            break;
    }
    return out;
}

bool OpenTredHdlcClass::connect(const std::string& /*portname*/, uint32_t /*baudrate*/) {
    return _link.port() != nullptr;
}

bool OpenTredHdlcClass::disconnect() { return false; }

void OpenTredHdlcClass::send(const Bytes& frame) { _link.send(frame); }

open_thread::SpinelTransportResponse OpenTredHdlcClass::response() {
    open_thread::SpinelTransportResponse out;
    const auto frame = _link.receive(_timeout);
    if (!frame) {
        out.status = open_thread::STATUS_TIMEOUT;
        return out;
    }
    out.status = open_thread::STATUS_SUCCESS;
    out.raw = *frame;
    return out;
}

void OpenTredHdlcClass::setTimeout(double seconds) { _timeout = seconds; }

double OpenTredHdlcClass::getTimeout() const { return _timeout; }

}  // namespace ulx::direct
