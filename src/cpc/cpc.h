// CpcClass: the tool's CPC link. Owns the Port, the endpoint records and the session record,
// runs the request/acknowledge/reply exchanges, and offers the system endpoint (reset,
// properties, endpoint connects) and the security endpoint (binding, session set-up).
// Failures come back as values; only the Port raises (ULXSerialPortException) when the
// device vanishes in the middle of an exchange.
//
// Where to read what: frames are built and taken apart in frame.*, found in the received bytes
// by FrameReceiver (receiver.*), and the secondary's replies are taken apart in replies.*;
// cpc.cpp holds the link, the exchanges and the system endpoint, security.cpp the security
// endpoint (binding and session set-up).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "cpc/frame.h"
#include "cpc/receiver.h"
#include "cpc/replies.h"
#include "cpc/status.h"

namespace ulx {
class Port;
}

namespace ulx::cpc {

// The bytes of a binding key written as two hexadecimal digits per byte (either case, white
// space between bytes allowed); empty when the text is not such a key.
std::optional<Bytes> parseBindingKey(const std::string& text);

class CpcClass : public CpcConstants {
  public:
    CpcClass();
    ~CpcClass();
    CpcClass(const CpcClass&) = delete;
    CpcClass& operator=(const CpcClass&) = delete;

    // --- Link ---------------------------------------------------------------------------
    // Creates and opens the Port (raising errors) unless one exists; false when opening fails.
    bool connect(const std::string& portname, uint32_t baudrate = 115200);
    // After a failed connect: the name led to no serial device at all (none there, or not a
    // serial one), so the name is likely the fault rather than the device.
    bool noSerialDevice() const { return _no_serial_device; }
    // Takes over a port that is already open (raising is turned on); false without one or when
    // the link already has a port.
    bool connect(std::unique_ptr<Port> port);
    // Waits pause_s (0.5 s unless the caller has waited already), then closes the port; false
    // without a port or when closing fails.
    bool disconnect(double pause_s = 0.5);
    void setTimeout(double timeout);
    double getTimeout() const;
    Port* port() { return _port.get(); }
    // While held, an acknowledgement frame waits for the next frame written and goes out in
    // the same write; any wait for the secondary, a disconnect and the release send it first.
    void holdAcknowledgements(bool hold);

    // --- System endpoint (0) ------------------------------------------------------------
    // True when the secondary confirmed the reset; the endpoint records restart and the
    // session is discarded (the restarted secondary has none). status, when given, receives
    // how the request's exchange ended (STATUS_TIMEOUT: nothing answered it).
    bool systemReset(CpcStatus* status = nullptr);
    std::optional<std::string> systemGetProtocolVersion();  // e.g. "4.0"
    std::optional<std::string> systemGetCpcVersion();       // "major.minor.patch"
    std::optional<std::string> systemGetAppVersion();
    std::optional<Capabilities> systemGetCapabilities();
    // Numbers of the open endpoints in ascending order; empty result on any failure.
    std::optional<std::vector<int>> systemGetEndpointOpen();
    bool conectZigbeeEndPoint();
    bool conectOpenTredEndPoin();
    bool _conect_end_point(EndpointRecord& endpoint_dict);

    // --- Security endpoint (1) ----------------------------------------------------------
    // Opens a session with the given key, or unbinds, binds anew and opens a session with
    // the new key. Returns the key in force (the given text unchanged, or a new key as 32
    // upper-case hexadecimal digits), or an empty result on failure. An empty text counts
    // as no key.
    std::optional<std::string> security(const std::optional<std::string>& binding_key);
    bool _securityInitSesion(const std::optional<std::string>& binding_key);
    void _securityGenerateKey(const Bytes& random1, const Bytes& random2, const Bytes& binding_key);
    CpcResult _send_security(uint16_t cmd, const Bytes& data);
    CpcResult _response_security(uint16_t cmd);

    // --- System exchanges ---------------------------------------------------------------
    CpcResult _send_system_unnumbered(uint8_t cmd, const Bytes& pkg_system);
    CpcResult _send_system_information(uint8_t cmd, const Bytes& pkg_system);
    CpcResult _response_system();
    CpcResult _send_system_get_set(uint8_t type, uint32_t prop, const Bytes& data);
    CpcResult _send_system_get(uint32_t prop);
    CpcResult _send_system_set(uint32_t prop, const Bytes& data);

    // --- Zigbee (5) and OpenThread (12) endpoints ---------------------------------------
    void _send_zigbee(const Bytes& data);
    void _send_open_tred(const Bytes& data);
    CpcResult _response_zigbee();     // payload: the EZSP frame
    CpcResult _response_open_tred();  // payload: the Spinel frame, length prefix removed

    // --- Frames over the port -----------------------------------------------------------
    void _send(uint8_t type, const Bytes& data, EndpointRecord& endpoint_dict);
    void _send_ask(EndpointRecord& endpoint_dict);
    ReceivedFrame _response(EndpointRecord& endpoint_dict);
    ReceivedFrame _response_ask(EndpointRecord& endpoint_dict);

    // --- State, for the adapters and for inspection -------------------------------------
    // The record of endpoint 0, 1, 5 or 12 (any other number gives the system record).
    EndpointRecord& endpointRecord(uint8_t endpoint);
    const std::optional<SessionRecord>& sessionRecord() const { return _security; }
    void clearSession();

  private:
    void resetEndpointRecords();
    const SessionRecord* session() const { return _security ? &*_security : nullptr; }
    // Writes one frame, masking bytes [redact_offset, redact_offset + redact_len) of the
    // frame in the port's write trace.
    void writeFrame(const Bytes& frame, size_t redact_offset = 0, size_t redact_len = 0);
    std::optional<std::string> bindPlainText();
    std::optional<std::string> bindEcdh();

    std::unique_ptr<Port> _port;
    bool _no_serial_device = false;
    FrameReceiver _receiver;
    double _timeout = TIMEOUT_RESPONSE_DEFAULT;
    // The last I-frame was refused (its frame counter is spent); nothing awaits an answer.
    bool _unsent_request = false;
    bool _hold_acks = false;
    Bytes _held_ack;  // an acknowledgement not written yet
    void writeHeldAck();
    std::optional<SessionRecord> _security;
    EndpointRecord _endpoint_system;
    EndpointRecord _endpoint_security;
    EndpointRecord _endpoint_zigbee;
    EndpointRecord _endpoint_15_4;
};

}  // namespace ulx::cpc
