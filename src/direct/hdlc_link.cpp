/*
 * Exchanges Spinel frames over a serial port, encoding them on the way out and collecting decoded
 * ones in a queue. Incoming bytes are read only inside receive, which feeds them to reader_ and
 * returns the oldest queued frame. Both reader_ and the queue outlive a call, so a frame split
 * across two calls is still completed. Requests and answers are not matched here: a caller wanting
 * no stale answer calls discard before send.
 */
#include "direct/hdlc_link.h"

#include <algorithm>
#include <chrono>

#include "console/logging.h"
#include "direct/line_io.h"
#include "transport/ulx_serialport.h"

namespace ulx::direct {
HdlcLink::HdlcLink() = default;

HdlcLink::~HdlcLink() = default;

bool HdlcLink::connect(const std::string& portname, uint32_t baudrate) {
    if (port_) return true;
    auto port = openPort(portname, baudrate);
    return port && connect(std::move(port));
}

bool HdlcLink::connect(std::unique_ptr<Port> port) {
    if (port_ || !port || !port->isOpened()) return false;
    port->setRaiseErrors(true);
    port_ = std::move(port);
    return true;
}

bool HdlcLink::disconnect(double pause_s) {
    if (!port_) return false;
    discard();
    return closePort(*port_, pause_s);
}

bool HdlcLink::send(const Bytes& spinel) {
    if (!port_) return false;
    port_->Write(hdlc::encodeFrame({spinel.data(), spinel.size()}));
    return true;
}

// Clears only what this object holds; bytes still waiting in the port are read by the next
// receive.
void HdlcLink::discard() {
    reader_.clear();
    received_.clear();
}

std::optional<Bytes> HdlcLink::receive(double timeout_s) {
    if (!port_) return std::nullopt;
    const auto deadline = deadlineIn(timeout_s);
    for (;;) {
        // One read can bring several frames, and the surplus waits here for later calls. The queue
        // is checked before the deadline, so a time-out of 0 still returns a queued frame but
        // reads nothing new.
        if (!received_.empty()) {
            Bytes frame = std::move(received_.front());
            received_.pop_front();
            return frame;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        for (uint8_t b : readUntil(*port_, deadline)) {
            switch (reader_.feed(b)) {
                case hdlc::Reader::Event::Frame:
                    received_.push_back(reader_.frame());
                    break;
                case hdlc::Reader::Event::BadFcs:
                case hdlc::Reader::Event::Malformed:
                    ++dropped_;
                    log::debug("%s", "HDLC-lite: damaged frame dropped");
                    break;
                case hdlc::Reader::Event::None:
                    break;
            }
        }
    }
}

}  // namespace ulx::direct
