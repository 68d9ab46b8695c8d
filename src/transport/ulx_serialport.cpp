/*
 * Carries out the Port operations by checking the shared PortState, handing the work to the
 * backend and turning its exceptions into the port's error policy. The state belongs to Port and
 * the backend works on it by reference, so settings written here are visible to the backend at
 * once. Reading, writing and asking for waiting bytes need a successful Open() first, while line
 * settings and time-outs may be changed at any time. Most backend calls pass through
 * Impl::guarded; Open() leaves failures to the backend, and Close() has its own handling because
 * it must also mark the port closed.
 */
#include "transport/ulx_serialport.h"

#include "console/logging.h"
#include "console/ulx_aux.h"
#include "transport/device_name.h"
#include "transport/port_backend.h"
#include "transport/port_factory.h"

namespace ulx {
namespace {

std::string redactedDump(const Bytes& data, size_t offset, size_t len) {
    constexpr size_t kRow = 32;  // splitHexBuff's default row
    std::string dump = splitHexBuff(data.data(), data.size(), kRow);
    // Each byte stands as " XX"; a line end leads the dump when there is a full row and
    // separates the rows.
    const size_t lead = data.size() >= kRow ? 1 : 0;
    // A range that reaches past the data is cut at its end.
    for (size_t i = offset; i < offset + len && i < data.size(); ++i) {
        // Three characters per byte, plus the line ends before it, plus one for the leading space.
        // For byte 33 of 40 this is 1 + 99 + 1 + 1 = 102, the first digit of the second byte in
        // the second row.
        const size_t at = lead + i * 3 + i / kRow + 1;
        dump[at] = '*';
        dump[at + 1] = '*';
    }
    return dump;
}

}  // namespace

struct Port::Impl {
    // Declared before backend so that it is destroyed after it: the backend holds a reference to
    // this state, and its destructor may still use it.
    PortState state;
    std::unique_ptr<PortBackend> backend;

    // Runs a backend operation under the error policy: a failure is logged as "Port.<label>"
    // and raises text (raising on) or gives failed.
    template <class R, class Op>
    R guarded(const char* label, const char* text, R failed, Op op) {
        try {
            return op();
        } catch (...) {
            ulxProcessException(std::string("Port.") + label);
            // With raising on, this throws from inside the handler, so the caller gets a
            // ULXSerialPortException with text in place of the backend's exception. The return
            // below is reached only with raising off.
            state.fail(text);
            return failed;
        }
    }
};

// The device starts out empty and is filled in by the backend that the maker creates. The name is
// parsed inside that maker, so an exception from parsing leaves this constructor.
Port::Port(const std::string& port_name, uint32_t baudrate, bool mode9b, bool raise_errors,
           bool dtr)
    : Port("", [&](PortState& state) { return makePortBackend(parseDeviceName(port_name), state); },
           baudrate, mode9b, raise_errors, dtr) {}

Port::Port(const std::string& device,
           const std::function<std::unique_ptr<PortBackend>(PortState&)>& make_backend,
           uint32_t baudrate, bool mode9b, bool raise_errors, bool dtr)
    : impl_(std::make_unique<Impl>()) {
    auto& s = impl_->state;
    s.device = device;
    s.baudrate = baudrate;
    s.raise = raise_errors;
    s.mode9b = mode9b;
    s.dtr = dtr;
    // Made last, so that the maker and the backend's constructor find the settings in place and
    // may replace the device name.
    impl_->backend = make_backend(s);
    log::debug("Port: Init serial:%s baud:%d", s.device, baudrate);
}

Port::~Port() {
    // Close() would otherwise raise on a failure, even when silent, and an exception that leaves a
    // destructor ends the program. The catch below stops whatever else may be thrown.
    impl_->state.raise = false;
    try {
        Close(true);
    } catch (...) {
    }
}

bool Port::Open(bool force) {
    auto& s = impl_->state;
    // The old result is cleared first, so an attempt that fails or throws does not leave the port
    // marked open or an earlier failure on record.
    s.opened = false;
    s.open_failure.reset();
    // A name that resolved to no device ends here, before the backend is asked.
    if (s.device.empty()) return false;
    return s.opened = impl_->backend->open(force);
}

const std::optional<PortOpenFailure>& Port::openFailure() const {
    return impl_->state.open_failure;
}

void Port::setLogOpenFailure(bool on) { impl_->state.log_open_failure = on; }

// The flag alone does not show that a connection has ended under the port. This only reports it:
// opened is not reset here, so Close() is still needed.
bool Port::isOpened() const { return impl_->state.opened && impl_->backend->connected(); }

bool Port::Write(const Bytes& data) { return Write(data, 0, 0); }

bool Port::Write(const Bytes& data, size_t redact_offset, size_t redact_len) {
    auto& s = impl_->state;
    if (!s.opened) {
        s.fail("Port is not open");
        return false;
    }
    // The dump is built only when it will be logged. It comes before the write, so a write that
    // then fails is traced too.
    if (log::enabled(log::Level::INFO)) {
        log::info("SerialPort.Write(%s):%s", s.device,
                  redactedDump(data, redact_offset, redact_len));
    }
    return impl_->guarded("Write", "Write", false,
                          [&] { return impl_->backend->write(data, redact_offset, redact_len); });
}

bool Port::Flush() {
    // A closed port has nothing left to send, so this succeeds where Write() would fail.
    if (!impl_->state.opened) return true;
    return impl_->guarded("Flush", "Write", false, [&] { return impl_->backend->flush(); });
}

Bytes Port::Read(size_t n) { return ReadAhead(n, n); }

Bytes Port::ReadAhead(size_t n, size_t max) {
    auto& s = impl_->state;
    // Asking for nothing returns before the open check, so it raises no error even on a closed
    // port.
    if (n == 0) return {};
    if (max < n) max = n;
    if (!s.opened) {
        s.fail("Port is not open");
        return {};
    }
    const std::optional<Bytes> got = impl_->guarded(
        "Read", "Read", std::optional<Bytes>{}, [&] { return impl_->backend->read(n, max); });
    // Nothing here means that the failure or the time-out has already been reported, so no trace
    // is added. An empty but present result is still traced.
    if (!got) return {};
    if (log::enabled(log::Level::INFO)) {
        log::info("SerialPort.Read(%s):%s", s.device, splitHexBuff(got->data(), got->size()));
    }
    return *got;
}

size_t Port::inWaiting() {
    auto& s = impl_->state;
    if (!s.opened) {
        s.fail("Port is not open");
        return 0;
    }
    return impl_->guarded("inWaiting", "inWaiting", size_t{0},
                          [&] { return impl_->backend->inWaiting(); });
}

void Port::discardInput() {
    if (impl_->state.opened && impl_->backend->discardInput()) return;
    // Asks again after each read, since more bytes may have come meanwhile. A failed inWaiting()
    // gives 0 with raising off, which ends the loop.
    for (size_t n = inWaiting(); n > 0; n = inWaiting()) Read(n);
}

void Port::Close(bool silent) {
    auto& s = impl_->state;
    try {
        // With nothing to end, there is no log line and the state stays as it is.
        if (!impl_->backend->close()) return;
        s.opened = false;
        if (!silent) log::info("Port %s has been closed!", s.device);
    } catch (...) {
        // Cleared before the error is reported, because fail() may throw and the port must count
        // as closed either way. silent suppresses the log but not the exception.
        s.opened = false;
        if (!silent) ulxProcessException("Port.Close");
        s.fail("Close");
    }
}

void Port::setReadTimeout(double seconds) {
    // Sets both time-outs, which start out different: 3.0 reported and 1.0 for a device read.
    impl_->state.read_timeout = seconds;
    impl_->state.device_timeout = seconds;
}

double Port::getReadTimeout() const { return impl_->state.read_timeout; }

Port::ReadTimeouts Port::readTimeouts() const {
    return {impl_->state.read_timeout, impl_->state.device_timeout};
}

// Passing getReadTimeout() back to setReadTimeout() would not undo a change: from the defaults it
// would leave the device time-out at 3.0 instead of 1.0. The saved pair restores each value.
void Port::restoreReadTimeouts(const ReadTimeouts& saved) {
    impl_->state.read_timeout = saved.read;
    impl_->state.device_timeout = saved.device;
}

double Port::readWait() const { return impl_->backend->readWait(); }

void Port::setNetworkResponseTimeout(double seconds) { impl_->state.network_timeout = seconds; }

bool Port::setBaudrate(uint32_t baudrate) {
    // Stored before the backend is asked, so a closed port uses it at the next open and
    // getBaudrate() reports it even if the device refuses. set9bMode() and setDTR() work the same
    // way.
    impl_->state.baudrate = baudrate;
    return impl_->guarded("setBaudrate", "setBaudrate", false,
                          [&] { return impl_->backend->setBaudrate(baudrate); });
}

uint32_t Port::getBaudrate() const { return impl_->state.baudrate; }

bool Port::set9bMode(bool on) {
    impl_->state.mode9b = on;
    // False is not always a refusal: a backend returns true only when an open channel took the
    // setting at once.
    return impl_->guarded("set9bMode", "set9bMode", false,
                          [&] { return impl_->backend->set9bMode(on); });
}

bool Port::get9bMode() const { return impl_->state.mode9b; }

bool Port::changesSpeedOpen() const { return impl_->backend->changesSpeedOpen(); }

bool Port::setDTR(bool on) {
    impl_->state.dtr = on;
    return impl_->guarded("setDTR", "setDTR", false, [&] { return impl_->backend->setDTR(on); });
}

void Port::setRaiseErrors(bool on) { impl_->state.raise = on; }
bool Port::raiseErrors() const { return impl_->state.raise; }

const std::string& Port::deviceName() const { return impl_->state.device; }
const std::string& Port::host() const { return impl_->state.host; }
// Relies on host being empty for the other transports, so a network serial server does not count
// as bridged.
bool Port::bridged() const { return !impl_->state.host.empty(); }
int Port::nativeHandle() const { return impl_->backend->nativeHandle(); }

}  // namespace ulx
