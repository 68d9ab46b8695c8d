// Transports for the EZSP and Spinel layers over the CPC endpoints 5 and 12. Each adapter
// borrows the shared CpcClass and turns one write plus one response into one I-frame exchange.
#pragma once

#include <string>

#include "base/bytes.h"
#include "cpc/cpc.h"
#include "open_thread/spinel_transport.h"
#include "zigbee/ezsp_transport.h"

namespace ulx::cpc {

class ZigbeeCpcClass : public zigbee::EzspTransport {
  public:
    explicit ZigbeeCpcClass(CpcClass& cpc_class) : _cpc_class(cpc_class) {}

    // The link is opened, reset and closed through CpcClass itself.
    bool connect(const std::string& portname, uint32_t baudrate) override;
    bool disconnect() override;
    bool reset() override;
    bool write(const Bytes& frame) override;
    zigbee::EzspTransportResponse response() override;
    void holdAcknowledgements(bool hold) override { _cpc_class.holdAcknowledgements(hold); }

  private:
    CpcClass& _cpc_class;
};

class OpenTredCpcClass : public open_thread::SpinelTransport {
  public:
    static constexpr double TIMEOUT_RESPONSE_DEFAULT = 1.0;

    explicit OpenTredCpcClass(CpcClass& cpc_class) : _cpc_class(cpc_class) {}

    bool connect(const std::string& portname, uint32_t baudrate = 115200) override;
    bool disconnect() override;
    void send(const Bytes& frame) override;
    open_thread::SpinelTransportResponse response() override;
    // The time-out of the exchanges that response() completes; the link's own stays as it is.
    void setTimeout(double seconds) override;
    double getTimeout() const override;

  private:
    CpcClass& _cpc_class;
    double _timeout = TIMEOUT_RESPONSE_DEFAULT;
};

}  // namespace ulx::cpc
