// The backend of a port reached over TCP, as a network serial server such as ser2net offers a
// board:
//
//   rfc2217://HOST:PORT  telnet with the COM-PORT-OPTION of RFC 2217: the tool sets the line
//                        (speed, 8 data bits, parity, 1 stop bit, no flow control, DTR) on the
//                        server's device as it would on a local one
//   tcp://HOST:PORT      the bytes as they are; the line stays as the server set it up
//
// A failure is logged as "Port.<operation>" with its reason in words and raises the
// operation's text when the port raises errors. The connection runs on Asio, in the caller's
// thread: every wait is bounded by its time-out.
#pragma once

#include <memory>

#include "transport/device_name.h"
#include "transport/port_backend.h"

namespace ulx {

class NetworkPort : public PortBackend {
  public:
    NetworkPort(const DeviceName& name, PortState& port);
    ~NetworkPort() override;

    // Connects (at most 3 s), negotiates and sets the line, awaiting the server's
    // confirmations for at most the network response time-out.
    bool open(bool force) override;
    // False once the connection has ended or broken.
    bool connected() const override;
    // Each stall of the connection may last at most the device time-out.
    bool write(const Bytes& data, size_t redact_offset, size_t redact_len) override;
    std::optional<Bytes> read(size_t n, size_t max) override;
    size_t inWaiting() override;
    bool close() override;
    bool setBaudrate(uint32_t baudrate) override;
    bool set9bMode(bool on) override;
    bool setDTR(bool on) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ulx
