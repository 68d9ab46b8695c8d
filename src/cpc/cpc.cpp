/*
 * Runs the primary's side of a CPC link: frames go out through _send and come back through the
 * receiver, using the endpoint's record and the current session. An I-frame exchange has a fixed
 * order: send, read the acknowledgement, read the reply, acknowledge the reply. Requests on the
 * system endpoint also carry a sequence number of their own, checked against the reply. An
 * acknowledgement may be held back to share a write with the next frame, but it is written before
 * anything is read. A confirmed reset returns the records and the session to their starting state.
 */
#include "cpc/cpc.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "transport/ulx_serialport.h"

namespace ulx::cpc {
namespace {

constexpr uint8_t kTypeI = SLI_CPC_HDLC_FRAME_TYPE_INFORMATION;
constexpr uint8_t kTypeS = SLI_CPC_HDLC_FRAME_TYPE_SUPERVISORY;
constexpr uint8_t kTypeU = SLI_CPC_HDLC_FRAME_TYPE_UNNUMBERED;
}  // namespace

CpcClass::CpcClass() { resetEndpointRecords(); }

CpcClass::~CpcClass() { clearSession(); }

void CpcClass::resetEndpointRecords() {
    _endpoint_system = makeEndpointRecord(SL_CPC_ENDPOINT_SYSTEM);
    _endpoint_security = makeEndpointRecord(SL_CPC_ENDPOINT_SECURITY);
    _endpoint_zigbee = makeEndpointRecord(SL_CPC_ENDPOINT_ZIGBEE);
    _endpoint_15_4 = makeEndpointRecord(SL_CPC_ENDPOINT_15_4);
}

void CpcClass::clearSession() {
    if (_security) {
        // The key bytes are wiped before the object is released, since freeing memory does not
        // erase it.
        crypto::cleanse(_security->tmp_session_key);
        _security.reset();
    }
    // Kept GCM keys are dropped even when no session object exists.
    crypto::forgetKeptGcmKeys();
}

EndpointRecord& CpcClass::endpointRecord(uint8_t endpoint) {
    switch (endpoint) {
        case SL_CPC_ENDPOINT_SECURITY:
            return _endpoint_security;
        case SL_CPC_ENDPOINT_ZIGBEE:
            return _endpoint_zigbee;
        case SL_CPC_ENDPOINT_15_4:
            return _endpoint_15_4;
        // An endpoint without a record of its own gets the system record, so a caller must not
        // rely on this to detect an unknown number.
        default:
            return _endpoint_system;
    }
}

// ---------------------------------------------------------------------------------------
// Link

bool CpcClass::connect(const std::string& portname, uint32_t baudrate) {
    if (_port) return true;
    std::unique_ptr<Port> port;
    // Serves both ways of failing, a false return and an exception. If the constructor itself
    // threw, port is still null, there is no failure to read and the flag becomes false.
    const auto noteFailure = [&] {
        using Kind = PortOpenFailure::Kind;
        const auto& failure = port ? port->openFailure() : std::nullopt;
        _no_serial_device =
            failure && (failure->kind == Kind::NoDevice || failure->kind == Kind::NotSerial);
        return false;
    };
    try {
        port = std::make_unique<Port>(portname, baudrate, false, true);
        if (!port->Open()) return noteFailure();
        // The member is set only after a successful open, so a failed attempt leaves no port
        // behind and can be repeated.
        _port = std::move(port);
        return true;
    } catch (const std::exception&) {
        // The port has logged why it could not open the device.
        return noteFailure();
    }
}

bool CpcClass::connect(std::unique_ptr<Port> port) {
    // Only an open port is taken, and only when none is held; a refused one is destroyed along
    // with the parameter.
    if (_port || !port || !port->isOpened()) return false;
    port->setRaiseErrors(true);
    _port = std::move(port);
    return true;
}

// The pause lets the secondary finish its last frame before the port closes.
bool CpcClass::disconnect(double pause_s) {
    // The held acknowledgement goes out before the pause, while the port is still open. A write
    // error here must not keep the port from being closed.
    try {
        writeHeldAck();
    } catch (const ULXIOException&) {
        _held_ack.clear();
    }
    if (pause_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause_s));
    if (!_port) return false;
    _receiver.clear();
    try {
        _port->Close();
    } catch (const ULXIOException&) {
        return false;
    }
    return true;
}

void CpcClass::setTimeout(double timeout) { _timeout = timeout; }

double CpcClass::getTimeout() const { return _timeout; }

// ---------------------------------------------------------------------------------------
// Frames over the port

void CpcClass::writeFrame(const Bytes& frame, size_t redact_offset, size_t redact_len) {
    // An empty frame is one that could not be built. Nothing is written then, and a held
    // acknowledgement stays held.
    if (!_port || frame.empty()) return;
    // A held acknowledgement goes first, in the same write.
    Bytes both;
    if (!_held_ack.empty()) {
        // Taking the held frame out before the write means that a write that raises cannot lead to
        // it being sent twice.
        both = std::exchange(_held_ack, {});
        // The offset counts from the start of the frame, so it moves by the length put in front:
        // with 9 held bytes, offset 10 becomes 19. Without this the log would hide the wrong
        // bytes.
        redact_offset += both.size();
        both.insert(both.end(), frame.begin(), frame.end());
    }
    const Bytes& out = both.empty() ? frame : both;
    if (redact_len > 0) {
        _port->Write(out, redact_offset, redact_len);
    } else {
        _port->Write(out);
    }
}

void CpcClass::writeHeldAck() {
    if (_held_ack.empty()) return;
    const Bytes ack = std::exchange(_held_ack, {});
    if (_port) _port->Write(ack);
}

void CpcClass::holdAcknowledgements(bool hold) {
    _hold_acks = hold;
    // Ending the hold writes what is waiting at once, as no later frame may come to carry it.
    if (!hold) writeHeldAck();
}

void CpcClass::_send(uint8_t type, const Bytes& data, EndpointRecord& endpoint_dict) {
    const Bytes frame = buildFrame(type, data, endpoint_dict, session());
    // An I-frame that could not be built (its nonce would repeat) is not sent; the wait for
    // its acknowledgement then fails at once.
    if (type == kTypeI) _unsent_request = frame.empty();
    if (type == kTypeS && _hold_acks && _port && !frame.empty()) {
        // There is room for one held frame only, so an earlier one is written before the new one
        // takes its place, which also keeps their order.
        writeHeldAck();
        _held_ack = frame;
        return;
    }
    writeFrame(frame);
}

void CpcClass::_send_ask(EndpointRecord& endpoint_dict) { _send(kTypeS, {}, endpoint_dict); }

ReceivedFrame CpcClass::_response(EndpointRecord& endpoint_dict) {
    // Nothing is awaited of the secondary while an acknowledgement of ours waits.
    writeHeldAck();
    // Having no port is reported as a time-out, without any waiting, so callers handle it like a
    // silent secondary.
    if (!_port) {
        ReceivedFrame rec;
        rec.status = CpcStatus::STATUS_TIMEOUT;
        return rec;
    }
    return _receiver.next(*_port, endpoint_dict, session(), _timeout);
}

ReceivedFrame CpcClass::_response_ask(EndpointRecord& endpoint_dict) {
    // Nothing was sent, so waiting would only use up the time-out. The flag is cleared here so
    // that the refusal is reported once and does not spoil the next exchange.
    if (_unsent_request) {
        _unsent_request = false;
        ReceivedFrame refused;
        refused.status = CpcStatus::STATUS_INVALID_NUM;
        return refused;
    }
    ReceivedFrame rec = _response(endpoint_dict);
    if (rec.status != CpcStatus::STATUS_SUCCESS) return rec;
    // The number in the control byte must equal seq_info as it stands after the send. With
    // seq_info at 3, an acknowledgement of 3 passes and one of 2 gives STATUS_INVALID_ASK.
    const uint8_t ack = (*rec.cpc_header)[SLI_CPC_HDLC_CONTROL_POS] & SLI_CPC_HDLC_CONTROL_ACK_MASK;
    if (ack != endpoint_dict.seq_info) rec.status = CpcStatus::STATUS_INVALID_ASK;
    return rec;
}

// ---------------------------------------------------------------------------------------
// Zigbee and OpenThread endpoints

void CpcClass::_send_zigbee(const Bytes& data) { _send(kTypeI, data, _endpoint_zigbee); }

void CpcClass::_send_open_tred(const Bytes& data) { _send(kTypeI, data, _endpoint_15_4); }

CpcResult CpcClass::_response_zigbee() {
    const ReceivedFrame ack = _response_ask(_endpoint_zigbee);
    if (ack.status != CpcStatus::STATUS_SUCCESS) return failedResult(ack.status);
    ReceivedFrame reply = _response(_endpoint_zigbee);
    if (reply.status != CpcStatus::STATUS_SUCCESS) return failedResult(reply.status);
    // Sent only once a good reply is in hand; when either read fails, nothing is acknowledged.
    // While acknowledgements are held, this one waits for the next write or read.
    _send_ask(_endpoint_zigbee);
    CpcResult r;
    r.payload = std::move(reply.cpc_payload);
    return r;
}

CpcResult CpcClass::_response_open_tred() {
    const ReceivedFrame ack = _response_ask(_endpoint_15_4);
    if (ack.status != CpcStatus::STATUS_SUCCESS) return failedResult(ack.status);
    const ReceivedFrame reply = _response(_endpoint_15_4);
    if (reply.status != CpcStatus::STATUS_SUCCESS) return failedResult(reply.status);
    // The acknowledgement confirms the frame, not its content, so it goes out before unwrapping
    // and also when unwrapping then fails.
    _send_ask(_endpoint_15_4);
    return unwrapOpenThreadReply(*reply.cpc_payload);
}

// ---------------------------------------------------------------------------------------
// System endpoint

namespace {

// Puts command, sequence number and a two-byte body length before the body: a 4-byte body sent at
// number 5 makes 8 bytes, and the counter moves to 6. The number uses a single byte, so 255 is
// followed by 0.
Bytes systemEnvelope(uint8_t cmd, EndpointRecord& system, const Bytes& body) {
    Bytes env{cmd, system.seq_add};
    appendInt(env, body.size(), 2);
    env.insert(env.end(), body.begin(), body.end());
    system.seq_add = static_cast<uint8_t>((system.seq_add + 1) & 0xFF);
    return env;
}

}  // namespace

CpcResult CpcClass::_response_system() {
    ReceivedFrame rec = _response(_endpoint_system);
    if (rec.status != CpcStatus::STATUS_SUCCESS) return failedResult(rec.status);
    // systemEnvelope has already advanced the counter, so the request being answered carried the
    // number before it. The mask covers the wrap: with the counter at 0, the reply must carry 255.
    const CpcStatus checked = checkSystemReply(
        *rec.cpc_payload, static_cast<uint8_t>((_endpoint_system.seq_add - 1) & 0xFF));
    if (checked != CpcStatus::STATUS_SUCCESS) return failedResult(checked);
    CpcResult r;
    r.payload = std::move(rec.cpc_payload);
    return r;
}

// An unnumbered frame has no acknowledgement in either direction, so the reply is read straight
// after the send.
CpcResult CpcClass::_send_system_unnumbered(uint8_t cmd, const Bytes& pkg_system) {
    _send(kTypeU, systemEnvelope(cmd, _endpoint_system, pkg_system), _endpoint_system);
    return _response_system();
}

CpcResult CpcClass::_send_system_information(uint8_t cmd, const Bytes& pkg_system) {
    _send(kTypeI, systemEnvelope(cmd, _endpoint_system, pkg_system), _endpoint_system);
    const ReceivedFrame ack = _response_ask(_endpoint_system);
    if (ack.status != CpcStatus::STATUS_SUCCESS) return failedResult(ack.status);
    CpcResult r = _response_system();
    // A reply that fails the sequence check is returned as an error without being acknowledged.
    if (!r.ok()) return r;
    _send_ask(_endpoint_system);
    return r;
}

CpcResult CpcClass::_send_system_get_set(uint8_t type, uint32_t prop, const Bytes& data) {
    // The property number comes first and the value after it; a get has no value, so its body is
    // the number alone.
    Bytes body = ulx_int_toarr(prop, PROP_ID_SIZE);
    body.insert(body.end(), data.begin(), data.end());
    const CpcResult r = _send_system_information(type, body);
    if (!r.ok()) return r;
    // The same property number is handed to the decoder along with the reply, so it can tell which
    // property was asked for.
    return decodePropertyReply(*r.payload, prop);
}

CpcResult CpcClass::_send_system_get(uint32_t prop) {
    return _send_system_get_set(CMD_SYSTEM_PROP_VALUE_GET, prop, {});
}

CpcResult CpcClass::_send_system_set(uint32_t prop, const Bytes& data) {
    return _send_system_get_set(CMD_SYSTEM_PROP_VALUE_SET, prop, data);
}

bool CpcClass::systemReset(CpcStatus* status) {
    const CpcResult r = _send_system_unnumbered(CMD_SYSTEM_RESET, {});
    // This is the status of the exchange only. It can be a success while the function returns
    // false, when the secondary answered but did not confirm the reset.
    if (status) *status = r.status;
    if (!r.ok() || !resetConfirmed(*r.payload)) return false;
    // Whatever the secondary sends on endpoint 0 as it restarts is read and dropped.
    (void)_response_system();
    // Must follow the extra read above, which still works with the old endpoint 0 record and
    // session. Afterwards the sequence numbers start afresh, as those of the restarted secondary
    // do.
    resetEndpointRecords();
    // The restarted secondary has no session; what follows goes out in clear until the
    // next session set-up.
    clearSession();
    return true;
}

std::optional<std::string> CpcClass::systemGetProtocolVersion() {
    const CpcResult r = _send_system_get(PROP_PROTOCOL_VERSION);
    // An empty result means that the exchange failed; the payload may be read only after this
    // test. The other getters below follow the same pattern.
    if (!r.ok()) return std::nullopt;
    return protocolVersionText(*r.payload);
}

std::optional<std::string> CpcClass::systemGetCpcVersion() {
    const CpcResult r = _send_system_get(PROP_SECONDARY_CPC_VERSION);
    if (!r.ok()) return std::nullopt;
    return cpcVersionText(*r.payload);
}

std::optional<std::string> CpcClass::systemGetAppVersion() {
    const CpcResult r = _send_system_get(PROP_SECONDARY_APP_VERSION);
    if (!r.ok()) return std::nullopt;
    return appVersionText(*r.payload);
}

std::optional<Capabilities> CpcClass::systemGetCapabilities() {
    const CpcResult r = _send_system_get(PROP_CAPABILITIES);
    if (!r.ok()) return std::nullopt;
    return capabilitiesOf(*r.payload);
}

std::optional<std::vector<int>> CpcClass::systemGetEndpointOpen() {
    const CpcResult r = _send_system_get(PROP_ENDPOINT_STATES);
    if (!r.ok()) return std::nullopt;
    return openEndpointsOf(*r.payload);
}

bool CpcClass::_conect_end_point(EndpointRecord& endpoint_dict) {
    // The request travels over the system endpoint and names the endpoint to be connected in the
    // property number.
    const CpcResult r =
        _send_system_set(PROP_ENDPOINT_STATE(endpoint_dict.endpoint), {ENDPOINT_STATE_CONNECT});
    // The secondary has to answer with exactly the one state byte that was set; another state or a
    // longer value counts as not connected.
    return r.ok() && *r.payload == Bytes{ENDPOINT_STATE_CONNECT};
}

bool CpcClass::conectZigbeeEndPoint() { return _conect_end_point(_endpoint_zigbee); }

bool CpcClass::conectOpenTredEndPoin() { return _conect_end_point(_endpoint_15_4); }

}  // namespace ulx::cpc
