#include "cpc/adapters.h"

#include "open_thread/status.h"
#include "zigbee/status.h"

namespace ulx::cpc {

// The port name and speed belong to the transport interface (a serial EZSP transport opens a
// port with them); the CPC link is already open, so there is nothing to do with them here.
bool ZigbeeCpcClass::connect(const std::string& /*portname*/, uint32_t /*baudrate*/) {
    return true;
}

bool ZigbeeCpcClass::disconnect() { return true; }

bool ZigbeeCpcClass::reset() { return true; }

bool ZigbeeCpcClass::write(const Bytes& frame) {
    _cpc_class._send_zigbee(frame);
    return true;
}

zigbee::EzspTransportResponse ZigbeeCpcClass::response() {
    const CpcResult r = _cpc_class._response_zigbee();
    zigbee::EzspTransportResponse out;
    if (!r.ok()) {
        out.status = zigbee::STATUS_CPC;
        return out;
    }
    out.status = zigbee::EMBER_SUCCESS;
    out.data = r.payload;
    out.frame_type = zigbee::FRAME_TYPE_DATA;
    return out;
}

// As for endpoint 5: the link is already open and the parameters are the interface's.
bool OpenTredCpcClass::connect(const std::string& /*portname*/, uint32_t /*baudrate*/) {
    return true;
}

bool OpenTredCpcClass::disconnect() { return false; }

void OpenTredCpcClass::send(const Bytes& frame) { _cpc_class._send_open_tred(frame); }

open_thread::SpinelTransportResponse OpenTredCpcClass::response() {
    // The adapter's time-out governs this exchange (a soft reset waits longer than a query),
    // and the link's own comes back afterwards, also when the port raises.
    struct TimeoutScope {
        CpcClass& cpc;
        const double saved;
        TimeoutScope(CpcClass& c, double timeout) : cpc(c), saved(c.getTimeout()) {
            cpc.setTimeout(timeout);
        }
        ~TimeoutScope() { cpc.setTimeout(saved); }
    } scope(_cpc_class, _timeout);
    const CpcResult r = _cpc_class._response_open_tred();
    open_thread::SpinelTransportResponse out;
    if (!r.ok()) {
        out.status = open_thread::STATUS_CPC;
        return out;
    }
    out.status = open_thread::STATUS_SUCCESS;
    out.raw = r.payload;
    return out;
}

void OpenTredCpcClass::setTimeout(double seconds) { _timeout = seconds; }

double OpenTredCpcClass::getTimeout() const { return _timeout; }

}  // namespace ulx::cpc
