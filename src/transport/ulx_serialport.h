// Port: the tool's one byte channel, over a local serial device (or, in the form
// device@host, a device owned by a remote bridge; or, as rfc2217://HOST:PORT or tcp://HOST:PORT,
// a device behind a network serial server such as ser2net). Failures raise ULXSerialPortException
// when the port was made with raise_errors, otherwise they come back as return values.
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

namespace ulx {

class ULXIOException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ULXSerialPortException : public ULXIOException {
  public:
    using ULXIOException::ULXIOException;
};

struct PortRecord {
    uint32_t vid = 0;
    uint32_t pid = 0;
    std::string uuid;  // USB serial number; "-" for a device without USB information
    std::string name;  // device path used to open it
    std::string description;
};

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
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // A local device is opened for this port alone: a device that another program holds
    // (see device_lock.h) fails to open, and the lock goes when the port closes.
    bool Open(bool force = false);
    // Why the last Open of a local device failed; empty after a success or for a bridged port.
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
    // fails as a write does ("Write"). True when drained (always for a bridged port).
    bool Flush();
    // Up to n bytes within the read time-out; possibly fewer, possibly none. The second
    // parameter is kept for callers written against ports that take a per-read time-out; this
    // port always waits its own read time-out (setReadTimeout).
    Bytes Read(size_t n, double timeout_ignored = 0);
    // Waits, as Read does, until at least n bytes have come or the read time-out passed, but
    // takes up to max bytes of what has already arrived in the same read (max >= n).
    Bytes ReadAhead(size_t n, size_t max);
    size_t inWaiting();
    // Closes the device (a bridged port: asks the bridge, then stops the worker). silent leaves
    // out the log line; the second flag is accepted from callers that pass one and changes
    // nothing.
    void Close(bool silent = false, bool ignored = false);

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
    void setNetworkResponseTimeout(double seconds);
    // The three setters below follow the error policy: a device that refuses the setting
    // raises (raising on) or gives false (raising off).
    bool setBaudrate(uint32_t baudrate);
    uint32_t getBaudrate() const;
    bool set9bMode(bool on);
    bool get9bMode() const;
    bool setDTR(bool on);
    // Whether failures raise ULXSerialPortException or come back as return values.
    void setRaiseErrors(bool on);
    bool raiseErrors() const;

    const std::string& deviceName() const;
    const std::string& host() const;
    // Raw file descriptor of an open local device, -1 otherwise (for poll-based waiting).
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
