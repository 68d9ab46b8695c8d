// What a Port is made of: the state every transport shares (the line as asked, the time-outs,
// the error policy), held by the Port, and the one interface each transport implements, in a
// file of its own (local_port, bridged_port, network_port). port_factory picks the backend from
// the parsed device name; a test may hand a Port a backend of its own.
//
// A backend's operations are called only while the port is open, except open, close and the
// line settings. They report a failure by throwing: the Port logs it as "Port.<operation>" and
// follows its error policy. What a backend handles itself (a refusal it explains in the log,
// a time-out it reports) it handles through the same state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "transport/ulx_serialport.h"

namespace ulx {

struct PortState {
    std::string device;  // resolved device name, or empty when the name resolves to none
    std::string host;    // a bridged port's bridge address; empty otherwise
    uint32_t baudrate = 115200;
    bool mode9b = false;
    bool dtr = true;
    bool raise = false;
    double read_timeout = 3.0;     // what getReadTimeout reports; a bridged read waits it
    double device_timeout = 1.0;   // what a read of a device or a server waits
    double network_timeout = 2.0;  // a request's answer from a bridge or a server
    bool opened = false;
    bool log_open_failure = true;
    std::optional<PortOpenFailure> open_failure;

    // The error policy: raises text when raising is on.
    void fail(const char* text) const {
        if (raise) throw ULXSerialPortException(text);
    }
};

class PortBackend {
  public:
    explicit PortBackend(PortState& port) : port_(port) {}
    virtual ~PortBackend() = default;
    PortBackend(const PortBackend&) = delete;
    PortBackend& operator=(const PortBackend&) = delete;

    // Opens the channel to port_.device and sets port_.opened; false when it did not open.
    // It follows the error policy itself: what it logs differs from transport to transport.
    virtual bool open(bool force) = 0;
    // An open channel that still carries bytes (a connection can end under it).
    virtual bool connected() const { return true; }
    // True when the bytes went; false when a peer did not take them.
    virtual bool write(const Bytes& data, size_t redact_offset, size_t redact_len) = 0;
    // Waits until what was written has left; true when it has.
    virtual bool flush() { return true; }
    // Waits until n bytes have come or the read time-out passed, and takes up to max of what
    // has come. Nothing when the backend has already said that nothing came.
    virtual std::optional<Bytes> read(size_t n, size_t max) = 0;
    virtual size_t inWaiting() = 0;
    // Ends the channel; false when there was nothing to end (and nothing is to be logged).
    virtual bool close() = 0;
    // Line settings: an open channel takes them at once (true when it did); a closed one at
    // the next open.
    virtual bool setBaudrate(uint32_t baudrate) = 0;
    virtual bool set9bMode(bool on) = 0;
    virtual bool setDTR(bool on) = 0;
    // Whether an open channel takes a new speed without being opened again.
    virtual bool changesSpeedOpen() const { return true; }
    // The most one read waits for its bytes.
    virtual double readWait() const { return port_.device_timeout; }
    // Drops what came and was not read; false when the backend has no way to, and the port
    // reads it away.
    virtual bool discardInput() { return false; }
    // The descriptor of an open local device; -1 otherwise.
    virtual int nativeHandle() const { return -1; }

  protected:
    PortState& port_;
};

// Makes a port's backend; the state is the port's and outlives the backend.
using PortBackendMaker = std::function<std::unique_ptr<PortBackend>(PortState&)>;

}  // namespace ulx
