// Transports for the EZSP and Spinel layers over direct-UART links, as the CPC adapters are
// over the CPC endpoints: ZigbeeAshClass carries EZSP frames in ASH DATA frames,
// OpenTredHdlcClass carries Spinel frames in HDLC-lite. Each borrows its link; the front end
// opens and closes it.
#pragma once

#include <string>

#include "base/bytes.h"
#include "direct/ash_link.h"
#include "direct/hdlc_link.h"
#include "open_thread/spinel_transport.h"
#include "zigbee/ezsp_transport.h"

namespace ulx::direct {

class ZigbeeAshClass : public zigbee::EzspTransport {
  public:
    explicit ZigbeeAshClass(AshLink& link) : _link(link) {}

    // The link is opened and closed by its owner; the parameters are the interface's.
    bool connect(const std::string& portname, uint32_t baudrate) override;
    bool disconnect() override;
    // RST until RSTACK: the NCP restarts its EZSP side and frame numbers start again.
    bool reset() override;
    bool write(const Bytes& frame) override;
    zigbee::EzspTransportResponse response() override;

  private:
    AshLink& _link;
};

class OpenTredHdlcClass : public open_thread::SpinelTransport {
  public:
    static constexpr double TIMEOUT_RESPONSE_DEFAULT = 1.0;

    explicit OpenTredHdlcClass(HdlcLink& link) : _link(link) {}

    bool connect(const std::string& portname, uint32_t baudrate = 115200) override;
    bool disconnect() override;
    void send(const Bytes& frame) override;
    open_thread::SpinelTransportResponse response() override;
    void setTimeout(double seconds) override;
    double getTimeout() const override;

  private:
    HdlcLink& _link;
    double _timeout = TIMEOUT_RESPONSE_DEFAULT;
};

}  // namespace ulx::direct
