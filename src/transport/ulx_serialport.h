// Port: the tool's one byte channel, over a local serial device (or, in the form
// device@host, a device owned by a remote bridge; or, as rfc2217://HOST:PORT or tcp://HOST:PORT,
// a device behind a network serial server such as ser2net). Failures raise ULXSerialPortException
// when the port was made with raise_errors, otherwise they come back as return values.
//
// Port is the facade: the name is parsed once (device_name.h) and port_factory picks the backend
// that carries it (port_backend.h); every operation here is the same for all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "platform/device_lock.h"
#include "platform/port_list.h"

namespace ulx {

class ULXIOException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ULXSerialPortException : public ULXIOException {
  public:
    using ULXIOException::ULXIOException;
};

// A port's shared state and its transport (port_backend.h).
struct PortState;
class PortBackend;

// Why a local device could not be opened, for callers that report it in their own words.
struct PortOpenFailure {
    enum class Kind { NoDevice, NotSerial, PermissionDenied, InUse, Settings, Other };
    Kind kind = Kind::Other;
    std::string reason;                  // "no such device", "the device is in use by ..."
    std::optional<DeviceHolder> holder;  // InUse: who holds the device, when known
};

class Port {
  public:
    explicit Port(const std::string& port_name, uint32_t baudrate = 115200, bool mode9b = false,
                  bool raise_errors = false, bool dtr = true);
    // A port over a backend of the caller's (a test's in-process peer), for the device name
    // given; the same operations and error policy as any other.
    Port(const std::string& device,
         const std::function<std::unique_ptr<PortBackend>(PortState&)>& make_backend,
         uint32_t baudrate = 115200, bool mode9b = false, bool raise_errors = false,
         bool dtr = true);
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // A local device is opened for this port alone: a device that another program holds
    // (see device_lock.h) fails to open, and the lock goes when the port closes.
    bool Open(bool force = false);
    // Why the last Open of a local device failed; empty after a success or for another port.
    const std::optional<PortOpenFailure>& openFailure() const;
    // Whether a failed Open writes its error record to the log (on by default); a caller that
    // reports the failure itself turns it off.
    void setLogOpenFailure(bool on);
    bool isOpened() const;
    // True on success; false when not open or after a failure (raising off).
    bool Write(const Bytes& data);
    // The same, but the write trace shows the bytes [redact_offset, redact_offset + redact_len)
    // as "**" (a secret travels in them).
    bool Write(const Bytes& data, size_t redact_offset, size_t redact_len);
    // Waits until a local device has sent everything written, at most the device time-out
    // plus the time the queued bytes need at the line's speed; a line that does not drain
    // fails as a write does ("Write"). True when drained (always for a bridged or network
    // port: the far side drains).
    bool Flush();
    // Up to n bytes within the read time-out; possibly fewer, possibly none.
    Bytes Read(size_t n);
    // Waits, as Read does, until at least n bytes have come or the read time-out passed, but
    // takes up to max bytes of what has already arrived in the same read (max >= n).
    Bytes ReadAhead(size_t n, size_t max);
    size_t inWaiting();
    // Drops what has come and was not read (follows the error policy as inWaiting and Read do).
    void discardInput();
    // Closes the device (a bridged port: asks the bridge, then stops the worker). silent leaves
    // out the log line.
    void Close(bool silent = false);

    void setReadTimeout(double seconds);
    double getReadTimeout() const;
    // Both read time-outs as they stand (the field getReadTimeout reports, and the time a local
    // read waits), so that a temporary change can be undone exactly.
    struct ReadTimeouts {
        double read = 0;
        double device = 0;
    };
    ReadTimeouts readTimeouts() const;
    void restoreReadTimeouts(const ReadTimeouts& saved);
    // The most one Read waits for its bytes, as the port stands.
    double readWait() const;
    void setNetworkResponseTimeout(double seconds);
    // The three setters below follow the error policy: a device that refuses the setting
    // raises (raising on) or gives false (raising off).
    bool setBaudrate(uint32_t baudrate);
    uint32_t getBaudrate() const;
    bool set9bMode(bool on);
    bool get9bMode() const;
    // Whether an open port takes a new speed at once; otherwise it takes it at the next Open
    // (a bridged port: the speed travels with the open request).
    bool changesSpeedOpen() const;
    bool setDTR(bool on);
    // Whether failures raise ULXSerialPortException or come back as return values.
    void setRaiseErrors(bool on);
    bool raiseErrors() const;

    const std::string& deviceName() const;
    // The bridge's address of a bridged port; empty for any other.
    const std::string& host() const;
    // Whether the device is served by a bridge (device@host).
    bool bridged() const;
    // Raw file descriptor of an open local device, -1 otherwise: for tests that break or
    // inspect the line under the port.
    int nativeHandle() const;

    // Enumeration and name resolution (local list, or a bridge's when host is given).
    static std::vector<PortRecord> portList(const std::string& host = "",
                                            std::optional<uint64_t> vidpid = std::nullopt);
    // A bridge's list asked once: nothing when the bridge did not give it, with the reason in
    // refused when it refused the query or answered something unusable.
    static std::optional<std::vector<PortRecord>> bridgePortList(const std::string& host,
                                                                 std::string& refused);
    static std::vector<std::string> portListByUUID(const std::string& uuid,
                                                   const std::string& host = "");
    static std::string portNameFromAlias(const std::string& alias, const std::string& host = "");
    static std::string portByUUID(const std::string& uuid, const std::string& host = "");
    static std::optional<PortRecord> portMetadata(const std::string& port_name);

    // Replaces the local enumeration (tests run without USB adapters); empty restores it.
    using Enumerator = std::function<std::vector<PortRecord>()>;
    static void setEnumeratorForTests(Enumerator enumerator);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ulx
