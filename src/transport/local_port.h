// The backend of a local serial device: opened for this port alone and set up through
// platform/serial_line; reads, writes and drains wait the device time-out.
#pragma once

#include <memory>

#include "transport/device_name.h"
#include "transport/port_backend.h"

namespace ulx {

class LocalPort : public PortBackend {
  public:
    LocalPort(const DeviceName& name, PortState& port);
    ~LocalPort() override;

    bool open(bool force) override;
    bool write(const Bytes& data, size_t redact_offset, size_t redact_len) override;
    bool flush() override;
    std::optional<Bytes> read(size_t n, size_t max) override;
    size_t inWaiting() override;
    bool close() override;
    bool setBaudrate(uint32_t baudrate) override;
    bool set9bMode(bool on) override;
    bool setDTR(bool on) override;
    bool discardInput() override;
    int nativeHandle() const override;

  private:
    struct Line;
    std::unique_ptr<Line> line_;
};

}  // namespace ulx
