#include "transport/ulx_serialport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "console/logging.h"
#include "transport/network_port.h"
#include "platform/serial_line.h"
#include "console/ulx_aux.h"
#include "transport/ws_bridge.h"

namespace ulx {
namespace {

namespace asio = boost::asio;

std::mutex g_enum_mutex;
Port::Enumerator g_enumerator;

std::vector<PortRecord> enumerateLocal() {
    std::vector<PortRecord> out;
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK || !ports) return out;
    for (int i = 0; ports[i]; ++i) {
        sp_port* p = ports[i];
        PortRecord rec;
        const char* name = sp_get_port_name(p);
        rec.name = name ? name : "";
        if (sp_get_port_transport(p) == SP_TRANSPORT_USB) {
            int vid = 0, pid = 0;
            if (sp_get_port_usb_vid_pid(p, &vid, &pid) == SP_OK) {
                rec.vid = static_cast<uint32_t>(vid);
                rec.pid = static_cast<uint32_t>(pid);
            }
            const char* serial = sp_get_port_usb_serial(p);
            rec.uuid = serial ? serial : "";
            const char* desc = sp_get_port_description(p);
            rec.description = desc ? desc : "";
        } else {
            rec.uuid = "-";
        }
        out.push_back(std::move(rec));
    }
    sp_free_port_list(ports);
    return out;
}

std::vector<PortRecord> localPorts() {
    Port::Enumerator e;
    {
        std::lock_guard<std::mutex> lock(g_enum_mutex);
        e = g_enumerator;
    }
    return e ? e() : enumerateLocal();
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// An integer written in decimal, or with 0x, 0o or 0b for bases 16, 8 and 2.
std::optional<uint64_t> parseIndex(const std::string& text) {
    std::string digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0') {
        const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
        if (p == 'x') base = 16;
        if (p == 'o') base = 8;
        if (p == 'b') base = 2;
        if (base != 10) digits = digits.substr(2);
    }
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        if (d >= base) return std::nullopt;
        if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            return std::nullopt;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return value;
}

std::string redactedDump(const Bytes& data, size_t offset, size_t len) {
    constexpr size_t kRow = 32;  // splitHexBuff's default row
    std::string dump = splitHexBuff(data.data(), data.size(), kRow);
    // Each byte stands as " XX"; a line end leads the dump when there is a full row and
    // separates the rows.
    const size_t lead = data.size() >= kRow ? 1 : 0;
    for (size_t i = offset; i < offset + len && i < data.size(); ++i) {
        const size_t at = lead + i * 3 + i / kRow + 1;
        dump[at] = '*';
        dump[at + 1] = '*';
    }
    return dump;
}

// A bridge's port records (nothing when it does not give them; refused says why when it
// refused or answered something unusable); entries without a device name are skipped.
std::optional<std::vector<PortRecord>> bridgePorts(const std::string& host, std::string& refused) {
    const BridgeHostInfo answer = WsBridge::queryHostInfo(host);
    refused = answer.refused;
    if (!answer.info) return std::nullopt;
    std::vector<PortRecord> out;
    const auto& info = *answer.info;
    if (!info.is_array()) return out;
    const auto number = [](const nlohmann::json& v) -> uint32_t {
        if (v.is_number_unsigned()) return static_cast<uint32_t>(v.get<uint64_t>());
        if (v.is_number_integer() && v.get<int64_t>() >= 0)
            return static_cast<uint32_t>(v.get<int64_t>());
        return 0;
    };
    for (const auto& item : info) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
        PortRecord r;
        r.name = item["name"].get<std::string>();
        if (item.contains("vid")) r.vid = number(item["vid"]);
        if (item.contains("pid")) r.pid = number(item["pid"]);
        if (item.contains("uuid")) {
            const auto& u = item["uuid"];
            if (u.is_string()) r.uuid = u.get<std::string>();
            if (u.is_number_unsigned()) r.uuid = fmt::format("{:x}", u.get<uint64_t>());
            if (u.is_number_integer() && !u.is_number_unsigned() && u.get<int64_t>() >= 0)
                r.uuid = fmt::format("{:x}", u.get<int64_t>());
        }
        if (item.contains("description") && item["description"].is_string())
            r.description = item["description"].get<std::string>();
        out.push_back(std::move(r));
    }
    return out;
}

// Why a device could not be opened, in the words a user acts on.
PortOpenFailure openFailureOf(int err, const std::string& device) {
    using Kind = PortOpenFailure::Kind;
    switch (err) {
        case ENOENT:
            return {Kind::NoDevice, "no such device", std::nullopt};
        case ENOTTY:
        case EISDIR:
            return {Kind::NotSerial, "not a serial device", std::nullopt};
        case EACCES:
        case EPERM:
            return {Kind::PermissionDenied, permissionDeniedText(device), std::nullopt};
        case EBUSY: {
            // Another program put the terminal into exclusive mode.
            auto holder = findDeviceHolder(device);
            return {Kind::InUse, inUseText(holder), std::move(holder)};
        }
        case ENXIO:
        case ENODEV:
            return {Kind::NoDevice, "the device is not present", std::nullopt};
        default:
            break;
    }
    return {Kind::Other, lowerFirst(std::strerror(err)), std::nullopt};
}

// A failed open, raised with the device and the reason in words ("cannot open /dev/null: not a
// serial device").
class OpenError : public ULXSerialPortException {
  public:
    OpenError(const std::string& device, PortOpenFailure failure)
        : ULXSerialPortException("cannot open " + printableText(device) + ": " + failure.reason),
          failure_(std::move(failure)) {}
    const PortOpenFailure& failure() const { return failure_; }

  private:
    PortOpenFailure failure_;
};

}  // namespace

struct Port::Impl {
    std::string device;
    std::string host;
    uint32_t baudrate = 115200;
    bool raise = false;
    bool mode9b = false;
    bool dtr = true;
    double read_timeout = 3.0;
    double device_timeout = 1.0;
    double network_timeout = 2.0;
    bool opened = false;
    bool log_open_failure = true;
    std::optional<PortOpenFailure> open_failure;
    asio::io_context io;
    asio::serial_port serial{io};
    // Where local reads land before the bytes taken are handed out; kept between reads, so
    // that a read of a few bytes with a large read-ahead costs no allocation and no clearing.
    Bytes read_buffer;

    // Bridged ports only: the websocket worker and its queues.
    std::unique_ptr<WsBridge> bridge;
    // rfc2217:// and tcp:// ports only: the connection to the network serial server.
    std::unique_ptr<NetworkPort> net;

    bool bridgedOpen(bool force);
    bool bridgedWrite(const Bytes& data, size_t redact_offset, size_t redact_len);
    Bytes bridgedRead(size_t n, size_t max);
    size_t bridgedInWaiting();
    void bridgedClose(bool silent);
    void failIfSocketGone() {
        if (raise && !bridge->socketUp()) throw ULXSerialPortException("Sock closed");
    }

    // Applies a line setting to the open device (a closed one takes it when it opens); a
    // failure is logged as "Port.<what>" and follows the error policy under the name what.
    template <class Apply>
    bool applyToOpenDevice(const char* what, Apply apply) {
        if (!serial.is_open()) return true;
        try {
            apply();
            return true;
        } catch (...) {
            ulxProcessException(std::string("Port.") + what);
            fail(what);
            return false;
        }
    }
    void fail(const char* text) {
        if (raise) throw ULXSerialPortException(text);
    }
    int fd() { return serial.is_open() ? serial.native_handle() : -1; }

    // Opens the device for this port alone and sets the line up; a failure is raised as an
    // OpenError with the device and the reason in words.
    void openLocal() {
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw OpenError(device, openFailureOf(errno, device));
        if (auto failure = openSerialLine(serial, fd, {baudrate, mode9b, dtr})) {
            using Kind = PortOpenFailure::Kind;
            using LineKind = SerialLineFailure::Kind;
            const Kind kind = failure->kind == LineKind::NotATerminal ? Kind::NotSerial
                              : failure->kind == LineKind::InUse      ? Kind::InUse
                              : failure->kind == LineKind::Settings   ? Kind::Settings
                                                                      : Kind::Other;
            throw OpenError(device, {kind, failure->reason, std::move(failure->holder)});
        }
    }

    // Closes the device, leaving its exclusive mode first.
    void closeLocal() { closeSerialLine(serial); }
};

Port::Port(const std::string& port_name, uint32_t baudrate, bool mode9b, bool raise_errors,
           bool dtr)
    : impl_(std::make_unique<Impl>()) {
    impl_->baudrate = baudrate;
    impl_->raise = raise_errors;
    impl_->mode9b = mode9b;
    impl_->dtr = dtr;
    if (isNetworkPortName(port_name)) {
        impl_->device = port_name;
        impl_->net = std::make_unique<NetworkPort>(port_name, impl_->raise);
        log::debug("Port: Init serial:%s baud:%d", impl_->device, baudrate);
        return;
    }
    const size_t at = port_name.find('@');
    std::string alias = port_name;
    if (at != std::string::npos) {
        alias = port_name.substr(0, at);
        std::string rest = port_name.substr(at + 1);
        impl_->host = rest.substr(0, rest.find('@'));
    }
    impl_->device = portNameFromAlias(alias, impl_->host);
    if (!impl_->host.empty())
        impl_->bridge = std::make_unique<WsBridge>(impl_->device, impl_->host);
    log::debug("Port: Init serial:%s baud:%d", impl_->device, baudrate);
}

Port::~Port() {
    impl_->raise = false;
    try {
        Close(true);
    } catch (...) {
    }
}

bool Port::Open(bool force) {
    impl_->opened = false;
    impl_->open_failure.reset();
    if (impl_->device.empty()) return false;
    if (impl_->bridge) return impl_->bridgedOpen(force);
    if (impl_->net) {
        return impl_->opened = impl_->net->open({impl_->baudrate, impl_->mode9b, impl_->dtr},
                                                impl_->network_timeout);
    }
    try {
        impl_->closeLocal();
        impl_->openLocal();
        impl_->opened = true;
    } catch (...) {
        impl_->opened = false;
        try {
            throw;
        } catch (const OpenError& e) {
            impl_->open_failure = e.failure();
        } catch (...) {
            impl_->open_failure = PortOpenFailure{};
        }
        if (impl_->log_open_failure) ulxProcessException("Port.Open");
        impl_->closeLocal();
        impl_->fail("Can't open port");
    }
    return impl_->opened;
}

const std::optional<PortOpenFailure>& Port::openFailure() const { return impl_->open_failure; }

void Port::setLogOpenFailure(bool on) { impl_->log_open_failure = on; }

bool Port::isOpened() const {
    return impl_->opened && (!impl_->bridge || impl_->bridge->socketUp()) &&
           (!impl_->net || impl_->net->connected());
}

bool Port::Write(const Bytes& data) { return Write(data, 0, 0); }

bool Port::Write(const Bytes& data, size_t redact_offset, size_t redact_len) {
    if (!impl_->opened) {
        impl_->fail("Port is not open");
        return false;
    }
    if (log::enabled(log::Level::INFO)) {
        log::info("SerialPort.Write(%s):%s", impl_->device,
                  redactedDump(data, redact_offset, redact_len));
    }
    if (impl_->bridge) return impl_->bridgedWrite(data, redact_offset, redact_len);
    if (impl_->net) return impl_->net->write(data, impl_->device_timeout);
    try {
        const int fd = impl_->fd();
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd pfd{fd, POLLOUT, 0};
                if (::poll(&pfd, 1, static_cast<int>(impl_->device_timeout * 1000)) > 0 &&
                    !(pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                    continue;
                }
                throw std::runtime_error("write timed out or the device went away");
            }
            throw std::system_error(errno, std::generic_category(), "write");
        }
        return true;
    } catch (...) {
        ulxProcessException("Port.Write");
        impl_->fail("Write");
        return false;
    }
}

bool Port::Flush() {
    // The server drains what a network port sent.
    if (!impl_->opened || !impl_->host.empty() || impl_->net) return true;
    // Waits for the output queue to empty, but not for ever: a line held by flow control (or
    // a device that stopped taking bytes) fails as a write does. The bound is the device
    // time-out plus the time the queued bytes need at the line's speed.
    try {
        const int fd = impl_->fd();
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0) {
            throw std::system_error(errno, std::generic_category(), "TIOCOUTQ");
        }
        const double drain_s =
            impl_->device_timeout +
            (queued > 0 ? queued * 10.0 / std::max<uint32_t>(impl_->baudrate, 1) : 0.0);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(std::min(drain_s, 3600.0)));
        for (;;) {
            if (::ioctl(fd, TIOCOUTQ, &queued) != 0) {
                throw std::system_error(errno, std::generic_category(), "TIOCOUTQ");
            }
            if (queued <= 0) return true;
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("the output did not drain (line held?)");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (...) {
        ulxProcessException("Port.Flush");
        impl_->fail("Write");
        return false;
    }
}

Bytes Port::Read(size_t n, double /*timeout_ignored*/) { return ReadAhead(n, n); }

Bytes Port::ReadAhead(size_t n, size_t max) {
    Bytes out;
    if (n == 0) return out;
    if (max < n) max = n;
    if (!impl_->opened) {
        impl_->fail("Port is not open");
        return out;
    }
    if (impl_->bridge) return impl_->bridgedRead(n, max);
    if (impl_->net) return impl_->net->read(n, max, impl_->device_timeout);
    try {
        const int fd = impl_->fd();
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(impl_->device_timeout));
        Bytes& buffer = impl_->read_buffer;
        if (buffer.size() < max) buffer.resize(max);
        size_t got = 0;
        while (got < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left < 0) break;
            pollfd pfd{fd, POLLIN, 0};
            const int r = ::poll(&pfd, 1, static_cast<int>(left));
            if (r < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            if (r == 0) break;
            if (pfd.revents & POLLIN) {
                const ssize_t k = ::read(fd, buffer.data() + got, max - got);
                if (k > 0) {
                    got += static_cast<size_t>(k);
                    continue;
                }
                if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (k == 0) throw std::runtime_error("device disconnected (end of file)");
                throw std::system_error(errno, std::generic_category(), "read");
            }
            if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                throw std::runtime_error("device disconnected or multiple access on port");
            }
        }
        out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    } catch (...) {
        ulxProcessException("Port.Read");
        impl_->fail("Read");
        return {};
    }
    if (log::enabled(log::Level::INFO)) {
        log::info("SerialPort.Read(%s):%s", impl_->device, splitHexBuff(out.data(), out.size()));
    }
    return out;
}

size_t Port::inWaiting() {
    if (!impl_->opened) {
        impl_->fail("Port is not open");
        return 0;
    }
    if (impl_->bridge) return impl_->bridgedInWaiting();
    if (impl_->net) return impl_->net->inWaiting();
    try {
        int count = 0;
        if (::ioctl(impl_->fd(), FIONREAD, &count) != 0) {
            throw std::system_error(errno, std::generic_category(), "FIONREAD");
        }
        return static_cast<size_t>(count);
    } catch (...) {
        ulxProcessException("Port.inWaiting");
        impl_->fail("inWaiting");
        return 0;
    }
}

void Port::Close(bool silent, bool /*ignored*/) {
    if (impl_->bridge) return impl_->bridgedClose(silent);
    if (impl_->net) {
        impl_->opened = false;
        return impl_->net->close(silent);
    }
    try {
        impl_->closeLocal();
        impl_->opened = false;
        if (!silent) log::info("Port %s has been closed!", impl_->device);
    } catch (...) {
        impl_->opened = false;
        if (!silent) ulxProcessException("Port.Close");
        impl_->fail("Close");
    }
}

void Port::setReadTimeout(double seconds) {
    impl_->read_timeout = seconds;
    if (impl_->host.empty()) impl_->device_timeout = seconds;
}

double Port::getReadTimeout() const { return impl_->read_timeout; }

Port::ReadTimeouts Port::readTimeouts() const {
    return {impl_->read_timeout, impl_->device_timeout};
}

void Port::restoreReadTimeouts(const ReadTimeouts& saved) {
    impl_->read_timeout = saved.read;
    impl_->device_timeout = saved.device;
}

void Port::setNetworkResponseTimeout(double seconds) { impl_->network_timeout = seconds; }

bool Port::setBaudrate(uint32_t baudrate) {
    impl_->baudrate = baudrate;
    if (impl_->net) return impl_->net->setBaudrate(baudrate, impl_->network_timeout);
    return impl_->applyToOpenDevice("setBaudrate", [&] {
        setLineSpeed(impl_->serial, baudrate);
    });
}

uint32_t Port::getBaudrate() const { return impl_->baudrate; }

bool Port::set9bMode(bool on) {
    impl_->mode9b = on;
    if (impl_->net) return impl_->net->set9bMode(on, impl_->network_timeout);
    return impl_->applyToOpenDevice("set9bMode", [&] {
        setLineParity(impl_->serial, on);
    });
}

bool Port::get9bMode() const { return impl_->mode9b; }

bool Port::setDTR(bool on) {
    impl_->dtr = on;
    if (impl_->net) return impl_->net->setDTR(on);
    return impl_->applyToOpenDevice("setDTR", [&] { setLineDtr(impl_->serial, on); });
}

void Port::setRaiseErrors(bool on) { impl_->raise = on; }
bool Port::raiseErrors() const { return impl_->raise; }

const std::string& Port::deviceName() const { return impl_->device; }
const std::string& Port::host() const { return impl_->host; }
int Port::nativeHandle() const { return impl_->serial.is_open() ? impl_->fd() : -1; }

std::vector<PortRecord> Port::portList(const std::string& host, std::optional<uint64_t> vidpid) {
    // A bridge's list comes from the bridge (empty when it does not answer).
    std::string refused;
    std::vector<PortRecord> all =
        host.empty() ? localPorts()
                     : bridgePorts(host, refused).value_or(std::vector<PortRecord>{});
    if (!vidpid) return all;
    std::vector<PortRecord> out;
    for (auto& r : all) {
        if (static_cast<uint64_t>(r.vid) * 65536 + r.pid == *vidpid) out.push_back(r);
    }
    return out;
}

std::optional<std::vector<PortRecord>> Port::bridgePortList(const std::string& host,
                                                            std::string& refused) {
    return bridgePorts(host, refused);
}

std::vector<std::string> Port::portListByUUID(const std::string& uuid, const std::string& host) {
    std::string want = uuid;
    if (want.rfind("0x", 0) == 0 || want.rfind("0X", 0) == 0) want = want.substr(2);
    want = lower(want);
    std::vector<std::string> names;
    for (const auto& r : portList(host)) {
        if (!r.uuid.empty() && lower(r.uuid) == want) names.push_back(r.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Port::portNameFromAlias(const std::string& alias_in, const std::string& host) {
    std::string alias = alias_in;
    uint64_t index = 0;
    const size_t hash = alias.find('#');
    if (hash != std::string::npos) {
        const auto parsed = parseIndex(alias.substr(hash + 1));
        alias = alias.substr(0, hash);
        if (!parsed) {
            // A malformed index leaves the name unresolvable, except on a plain device name,
            // where the index plays no part.
            if (alias.rfind("vidpid:", 0) == 0 || alias.rfind("uuid:", 0) == 0) return "";
        } else {
            index = *parsed;
        }
    }
    if (alias.rfind("vidpid:", 0) == 0) {
        const auto value = parseIndex(alias.substr(7));
        if (!value) return "";
        std::vector<std::string> names;
        for (const auto& r : portList(host, *value)) names.push_back(r.name);
        std::sort(names.begin(), names.end());
        return index < names.size() ? names[index] : "";
    }
    if (alias.rfind("uuid:", 0) == 0) {
        const auto names = portListByUUID(lower(alias.substr(5)), host);
        return index < names.size() ? names[index] : "";
    }
    return alias;
}

std::string Port::portByUUID(const std::string& uuid, const std::string& host) {
    std::string key = uuid;
    if (key.rfind("0x", 0) != 0) key = "0x" + key;
    const auto names = portListByUUID(key, host);
    return names.empty() ? "" : names.front();
}

std::optional<PortRecord> Port::portMetadata(const std::string& port_name) {
    if (port_name.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
    try {
        const size_t at = port_name.find('@');
        std::string alias = port_name, host;
        if (at != std::string::npos) {
            alias = port_name.substr(0, at);
            std::string rest = port_name.substr(at + 1);
            host = rest.substr(0, rest.find('@'));
        }
        const std::string device = portNameFromAlias(alias, host);
        for (const auto& r : portList(host)) {
            if (r.name == device) return r;
        }
    } catch (const std::exception& e) {
        log::error("Port.portMetadata exception for port:%s Trace:%s", port_name, e.what());
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Bridged halves: the device hangs on a bridge server; every request is a round trip over
// the websocket and received bytes wait in the bridge's queue.

bool Port::Impl::bridgedOpen(bool force) {
    try {
        bridge->startWorker();
        nlohmann::ordered_json params;
        params["device"] = device;
        params["baudrate"] = baudrate;
        params["b_force"] = force;
        params["b_9bit"] = mode9b;
        const std::string text = bridgeRequestText("open", params);
        const BridgeOutcome outcome = bridge->request("open", text, text, network_timeout);
        opened = outcome.done;
        if (!opened && outcome.response) {
            // The bridge says why it will not serve the device (another client holds it, it
            // does not serve that name): the user needs that reason.
            const auto error = outcome.response->find("error");
            if (error != outcome.response->end() && error->is_string()) {
                log::error("The bridge at %s refused %s: %s", printableText(bridge->address()),
                           printableText(device),
                           printableText(error->get_ref<const std::string&>().substr(0, 200)));
            }
        }
        if (!opened) bridgedClose(true);
    } catch (...) {
        opened = false;
        ulxProcessException("Port.Open");
        bridge->stopWorker();
        fail("Can't open port");
    }
    return opened;
}

bool Port::Impl::bridgedWrite(const Bytes& data, size_t redact_offset, size_t redact_len) {
    try {
        nlohmann::ordered_json params;
        params["device"] = device;
        params["buff"] = data;
        const std::string text = bridgeRequestText("write", params);
        std::string shown = text;
        if (redact_len > 0) {
            // The logs show a secret that travels in the bytes as "**".
            for (size_t i = redact_offset; i < redact_offset + redact_len && i < data.size(); ++i)
                params["buff"][i] = "**";
            shown = bridgeRequestText("write", params);
        }
        const bool done = bridge->request("write", text, shown, network_timeout).done;
        failIfSocketGone();
        return done;
    } catch (...) {
        ulxProcessException("Port.Write");
        fail("Write");
        return false;
    }
}

Bytes Port::Impl::bridgedRead(size_t n, size_t max) {
    Bytes out;
    try {
        // A connection already gone fails the read at once; one that goes while it waits
        // wakes it.
        failIfSocketGone();
        auto got = bridge->takeReceived(n, max, read_timeout);
        failIfSocketGone();
        if (!got) {
            log::info("timeout read from port:%s", device);
            return {};
        }
        out = std::move(*got);
    } catch (...) {
        ulxProcessException("Port.Read");
        fail("Read");
        return {};
    }
    if (log::enabled(log::Level::INFO)) {
        log::info("SerialPort.Read(%s):%s", device, splitHexBuff(out.data(), out.size()));
    }
    return out;
}

size_t Port::Impl::bridgedInWaiting() {
    try {
        const size_t n = bridge->receivedSize();
        failIfSocketGone();
        return n;
    } catch (...) {
        ulxProcessException("Port.inWaiting");
        fail("inWaiting");
        return 0;
    }
}

void Port::Impl::bridgedClose(bool silent) {
    try {
        if (!bridge->workerRunning()) return;
        if (opened && bridge->socketUp()) {
            nlohmann::ordered_json params;
            params["device"] = device;
            const std::string text = bridgeRequestText("close", params);
            if (bridge->request("close", text, text, network_timeout).done) opened = false;
        }
        bridge->stopWorker();
        // Without its worker the port cannot be used, whatever the bridge answered.
        opened = false;
        if (!silent) log::info("Port %s has been closed!", device);
    } catch (...) {
        opened = false;
        if (!silent) ulxProcessException("Port.Close");
        bridge->stopWorker();
        fail("Close");
    }
}

void Port::setEnumeratorForTests(Enumerator enumerator) {
    std::lock_guard<std::mutex> lock(g_enum_mutex);
    g_enumerator = std::move(enumerator);
}

}  // namespace ulx
