// HdlcLink: Spinel frames in HDLC-lite on a raw UART. Owns the Port. There is no link state:
// a frame is written, and the next good frame that arrives is the answer; a frame with a bad
// FCS is dropped, so its request times out. Only the Port raises (a vanished device).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "direct/hdlc_lite.h"

namespace ulx {
class Port;
}

namespace ulx::direct {

class HdlcLink {
  public:
    HdlcLink();
    ~HdlcLink();
    HdlcLink(const HdlcLink&) = delete;
    HdlcLink& operator=(const HdlcLink&) = delete;

    // Creates and opens the Port (raising errors); false when opening fails.
    bool connect(const std::string& portname, uint32_t baudrate = 115200);
    bool connect(std::unique_ptr<Port> port);
    // Waits pause_s, then closes the port.
    bool disconnect(double pause_s = 0.5);
    Port* port() { return port_.get(); }

    // Writes one Spinel frame; false without a port.
    bool send(const Bytes& spinel);
    // The next good frame within timeout_s, or empty.
    std::optional<Bytes> receive(double timeout_s);
    // Drops whatever has arrived and not been taken.
    void discard();
    // Frames dropped for a bad FCS or a bad length since the link was made.
    uint64_t droppedFrames() const { return dropped_; }

  private:
    std::unique_ptr<Port> port_;
    hdlc::Reader reader_;
    std::deque<Bytes> received_;
    uint64_t dropped_ = 0;
};

}  // namespace ulx::direct
