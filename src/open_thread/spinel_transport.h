// What the Spinel layer needs of the object that carries its frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace ulx::open_thread {

struct SpinelTransportResponse {
    int status = 0;            // an OpenThreadStatus code; STATUS_SUCCESS when a frame arrived
    std::optional<Bytes> raw;  // the Spinel frame, present on success
};

class SpinelTransport {
public:
    virtual ~SpinelTransport() = default;
    virtual bool connect(const std::string& portname, uint32_t baudrate = 115200) = 0;
    virtual bool disconnect() = 0;
    virtual void send(const Bytes& frame) = 0;
    virtual SpinelTransportResponse response() = 0;
    virtual void setTimeout(double seconds) = 0;
    virtual double getTimeout() const = 0;
};

}  // namespace ulx::open_thread
