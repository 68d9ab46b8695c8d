// The backend of a device served by a bridge (DEVICE@HOST): every request is a round trip over
// the websocket (ws_bridge) and received bytes wait in the bridge's queue. The line's settings
// travel with the open request, so a new speed takes effect at the next open.
#pragma once

#include <memory>
#include <string>

#include "transport/device_name.h"
#include "transport/port_backend.h"

namespace ulx {

class WsBridge;

class BridgedPort : public PortBackend {
  public:
    BridgedPort(const DeviceName& name, PortState& port);
    ~BridgedPort() override;

    bool open(bool force) override;
    bool connected() const override;
    bool write(const Bytes& data, size_t redact_offset, size_t redact_len) override;
    std::optional<Bytes> read(size_t n, size_t max) override;
    size_t inWaiting() override;
    bool close() override;
    bool setBaudrate(uint32_t) override { return true; }
    bool set9bMode(bool) override { return true; }
    bool setDTR(bool) override { return true; }
    bool changesSpeedOpen() const override { return false; }
    double readWait() const override { return port_.read_timeout; }

  private:
    void failIfSocketGone() const;
    void closeQuietly();

    std::unique_ptr<WsBridge> bridge_;
    // The device name as write requests carry it, and the name it was made from.
    std::string quoted_device_;
    std::string quoted_for_;
};

}  // namespace ulx
