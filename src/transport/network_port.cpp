#include "transport/network_port.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "console/logging.h"
#include "console/ulx_aux.h"
#include "platform/network_errors.h"
#include "transport/telnet_codec.h"

namespace ulx {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
namespace tn = telnet;

constexpr double kConnectTimeout = 3.0;
constexpr size_t kReceiveChunk = 64 * 1024;
// Received bytes a port holds unread; beyond this it stops taking bytes from the server (TCP
// then holds the server back) until the caller reads.
constexpr size_t kMaxQueued = 1024 * 1024;
// What a server said before it ended a connection that was opening, at most this much of it.
constexpr size_t kMaxSaid = 80;

std::string textOf(const ErrorCode& ec) { return lowerFirst(platform::errorWords(ec)); }

// Why a host name was not found, in the resolver's own words rather than Asio's.
std::string lookupText(const ErrorCode& ec) {
    if (ec == asio::error::host_not_found) return "name or service not known";
    if (ec == asio::error::host_not_found_try_again) return "temporary failure in name resolution";
    if (ec == asio::error::no_recovery) return "non-recoverable failure in name resolution";
    return textOf(ec);
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(std::min(seconds, 3600.0)));
}

bool nothingYet(const ErrorCode& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again ||
           ec == asio::error::interrupted;
}

}  // namespace

struct NetworkPort::Impl {
    Impl(const DeviceName& name, PortState& port_state)
        : port(port_state), address(name.network), malformed(name.why) {}

    PortState& port;
    const NetworkAddress address;
    const std::string malformed;  // why the name is no usable address; empty when it is
    asio::io_context io;
    tcp::socket socket{io};
    bool ended = false;    // the server ended the connection, or it broke
    bool opening = false;  // inside open: an end of connection reports what the server said
    std::optional<tn::TelnetCodec> codec;  // rfc2217:// only
    Bytes rx;
    Bytes chunk;
    uint32_t baudrate = kTcpPortSpeed;

    // A COM-PORT-OPTION request whose confirmation is awaited.
    struct Expect {
        tn::ComPort command;
        Bytes value;
        const char* what;
    };
    std::vector<Expect> pending;
    std::string refused;  // the first confirmation that did not match its request

    bool rfc2217() const { return address.kind == NetworkAddress::Kind::Rfc2217; }
    bool usable() const { return socket.is_open() && !ended; }

    // Runs one operation under the error policy: a failure is logged as "Port.<label>" and
    // raises what (raising on) or gives failed.
    template <class R, class Op>
    R guarded(const char* label, const char* what, R failed, Op op) {
        try {
            return op();
        } catch (...) {
            ulxProcessException(std::string("Port.") + label);
            port.fail(what);
            return failed;
        }
    }

    void closeSocket() {
        if (socket.is_open()) {
            ErrorCode ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            socket.close(ignored);
        }
        ended = false;
        codec.reset();
        rx.clear();
        pending.clear();
    }

    // Runs the handlers of the operations started on the socket until one has completed or the
    // deadline passed, then ends the others; the handlers have all run when it returns.
    void runUntil(Clock::time_point deadline, bool one) {
        io.restart();
        if (one) {
            io.run_one_until(deadline);
        } else {
            io.run_until(deadline);
        }
        ErrorCode ignored;
        socket.cancel(ignored);
        io.restart();
        io.run();
    }

    struct Ready {
        bool readable = false;
        bool writable = false;
    };
    // Waits until the socket can be read or written (as asked), at most until the deadline.
    Ready await(bool read, bool write, Clock::time_point deadline) {
        Ready ready;
        if (Clock::now() >= deadline) return ready;
        if (write) {
            socket.async_wait(tcp::socket::wait_write,
                              [&](const ErrorCode& ec) { ready.writable = !ec; });
        }
        if (read) {
            socket.async_wait(tcp::socket::wait_read,
                              [&](const ErrorCode& ec) { ready.readable = !ec; });
        }
        runUntil(deadline, true);
        return ready;
    }

    void connectSocket() {
        tcp::resolver resolver(io);
        ErrorCode ec;
        const auto found = resolver.resolve(address.host, std::to_string(address.port),
                                            tcp::resolver::numeric_service, ec);
        if (ec) {
            throw std::runtime_error(fmt::format("the host {} is not known ({})",
                                                 printableText(address.host), lookupText(ec)));
        }
        const auto deadline = after(kConnectTimeout);
        std::string why = "no address";
        for (const auto& entry : found) {
            const tcp::endpoint endpoint = entry.endpoint();
            socket.open(endpoint.protocol(), ec);
            if (!ec) socket.non_blocking(true, ec);
            if (ec) {
                why = textOf(ec);
                closeSocket();
                continue;
            }
            bool done = false;
            ErrorCode result;
            socket.async_connect(endpoint, [&](const ErrorCode& e) {
                done = true;
                result = e;
            });
            runUntil(deadline, false);
            if (!done || result == asio::error::operation_aborted) {
                closeSocket();
                throw std::runtime_error(
                    fmt::format("no answer from the server within {:g} s", kConnectTimeout));
            }
            if (result) {
                why = textOf(result);
                closeSocket();
                continue;
            }
            // Every exchange is a small request and a small reply: no waiting to fill segments.
            socket.set_option(tcp::no_delay(true), ec);
            return;
        }
        throw std::runtime_error(why);
    }

    [[noreturn]] void endedNow(const std::string& why) {
        ended = true;
        if (opening && !rx.empty()) {
            // A server that turns a client away usually says why ("Port already in use").
            const std::string said(rx.begin(), rx.begin() + std::min(rx.size(), kMaxSaid));
            throw std::runtime_error(why + " (it said: " + printableText(said) + ")");
        }
        throw std::runtime_error(why);
    }

    [[noreturn]] void brokenBy(const ErrorCode& ec) {
        if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
            ec == asio::error::eof) {
            endedNow("the server closed the connection");
        }
        endedNow("the connection broke (" + textOf(ec) + ")");
    }

    // Sends every byte; each stall may last at most timeout seconds. Bytes from the server are
    // taken meanwhile, so that neither side waits for the other with full buffers.
    void sendAll(const Bytes& bytes, double timeout) { sendRaw(bytes, timeout, true); }

    void sendRaw(const Bytes& bytes, double timeout, bool take_input) {
        size_t done = 0;
        while (done < bytes.size()) {
            ErrorCode ec;
            const size_t k =
                socket.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
            if (!ec) {
                done += k;
                continue;
            }
            if (ec == asio::error::interrupted) continue;
            if (!nothingYet(ec)) brokenBy(ec);
            const auto deadline = after(timeout);
            for (;;) {
                const bool room = rx.size() < kMaxQueued;
                const Ready ready = await(take_input && room, true, deadline);
                if (ready.writable) break;
                if (ready.readable) {
                    receiveNow();
                    continue;
                }
                throw std::runtime_error(
                    fmt::format("the server took no bytes for {:g} s", timeout));
            }
        }
    }

    // Takes what the server has sent, without waiting. False when nothing was there.
    bool receiveNow() {
        if (rx.size() >= kMaxQueued) return false;
        chunk.resize(kReceiveChunk);
        ErrorCode ec;
        const size_t k = socket.read_some(asio::buffer(chunk), ec);
        if (ec) {
            if (nothingYet(ec)) return false;
            brokenBy(ec);
        }
        take(chunk.data(), k);
        return true;
    }

    // Waits at most until the deadline for bytes from the server and takes them. False when
    // none came.
    bool receive(Clock::time_point deadline) {
        if (rx.size() >= kMaxQueued) return false;
        if (receiveNow()) return true;
        if (!await(true, false, deadline).readable) return false;
        return receiveNow();
    }

    void take(const uint8_t* data, size_t size) {
        if (!codec) {
            rx.insert(rx.end(), data, data + size);
            return;
        }
        tn::Decoded d;
        codec->feed(data, size, d);
        rx.insert(rx.end(), d.data.begin(), d.data.end());
        if (!d.replies.empty()) sendRaw(d.replies, kConnectTimeout, false);
        for (const auto& sub : d.subnegotiations) confirm(sub);
    }

    // Matches a server's COM-PORT-OPTION reply with the oldest request of its command. Its
    // notifications, and answers to requests not awaited (DTR), are let go.
    void confirm(const Bytes& sub) {
        const auto m = tn::parseComPort(sub);
        if (!m || m->command <= tn::kServerCommandOffset) return;
        const uint8_t command = static_cast<uint8_t>(m->command - tn::kServerCommandOffset);
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (static_cast<uint8_t>(it->command) != command) continue;
            // SET-CONTROL: only the outbound flow control values (0 to 3) answer ours.
            if (it->command == tn::ComPort::SetControl &&
                (m->value.size() != 1 || m->value[0] > 3)) {
                continue;
            }
            if (m->value != it->value && refused.empty()) {
                const auto asked = tn::baudrateValue(it->value);
                const auto got = tn::baudrateValue(m->value);
                refused = it->command == tn::ComPort::SetBaudrate && asked && got
                              ? fmt::format("it set {} bit/s", *got)
                              : fmt::format("it answered {} with{} instead of{}", it->what,
                                            splitHexBuff(m->value.data(), m->value.size()),
                                            splitHexBuff(it->value.data(), it->value.size()));
            }
            pending.erase(it);
            return;
        }
    }

    // Sends COM-PORT-OPTION requests and waits at most timeout seconds for the confirmations
    // of those that name what they set.
    void request(const Bytes& unconfirmed, std::vector<Expect> expects, uint32_t speed,
                 double timeout) {
        pending = std::move(expects);
        refused.clear();
        Bytes out = unconfirmed;
        for (const auto& e : pending) {
            const Bytes r = tn::comPortRequest(e.command, e.value);
            out.insert(out.end(), r.begin(), r.end());
        }
        sendAll(out, timeout);
        const auto deadline = after(timeout);
        while (!pending.empty()) {
            if (Clock::now() >= deadline) {
                const std::string missing = pending.front().what;
                pending.clear();
                throw std::runtime_error(fmt::format(
                    "the server did not confirm the line settings at {} bit/s within {:g} s ({})",
                    speed, timeout, missing));
            }
            receive(deadline);
        }
        if (!refused.empty()) {
            throw std::runtime_error(fmt::format(
                "the server refused the line settings at {} bit/s ({})", speed, refused));
        }
    }

    static Expect expect(tn::ComPort command, uint8_t value, const char* what) {
        return {command, Bytes{value}, what};
    }
    static Expect expectSpeed(uint32_t speed) {
        return {tn::ComPort::SetBaudrate, ulx_int_toarr(speed, 4, true), "SET-BAUDRATE"};
    }
    static Expect expectParity(bool even) {
        return expect(tn::ComPort::SetParity, even ? tn::kParityEven : tn::kParityNone,
                      "SET-PARITY");
    }
    static Bytes dtrRequest(bool on) {
        return tn::comPortRequest(tn::ComPort::SetControl,
                                  on ? tn::kControlDtrOn : tn::kControlDtrOff);
    }

    // Telnet options first (binary both ways, no go-ahead, the COM-PORT-OPTION), then the
    // line. DTR is not awaited: a server whose device has no modem lines (a pseudo-terminal)
    // does not confirm it, as a local device without them does not take it.
    void negotiate(double timeout) {
        codec.emplace(
            std::vector<uint8_t>{tn::kOptionBinary, tn::kOptionSuppressGoAhead, tn::kOptionComPort},
            std::vector<uint8_t>{tn::kOptionBinary, tn::kOptionSuppressGoAhead});
        sendAll(codec->start(), timeout);
        const auto deadline = after(timeout);
        while (codec->negotiating()) {
            if (Clock::now() >= deadline) {
                throw std::runtime_error(fmt::format(
                    "the server did not negotiate RFC 2217 within {:g} s (a tcp:// port?)",
                    timeout));
            }
            receive(deadline);
        }
        if (codec->local(tn::kOptionComPort) != tn::OptionState::Yes)
            throw std::runtime_error("the server does not offer RFC 2217 (COM-PORT-OPTION)");
        if (codec->local(tn::kOptionBinary) != tn::OptionState::Yes ||
            codec->remote(tn::kOptionBinary) != tn::OptionState::Yes)
            throw std::runtime_error("the server refused binary transmission");
        request(dtrRequest(port.dtr),
                {expectSpeed(port.baudrate), expect(tn::ComPort::SetDatasize, 8, "SET-DATASIZE"),
                 expectParity(port.mode9b),
                 expect(tn::ComPort::SetStopsize, tn::kStopsizeOne, "SET-STOPSIZE"),
                 expect(tn::ComPort::SetControl, tn::kControlNoFlowControl, "SET-CONTROL")},
                port.baudrate, timeout);
    }

    void open() {
        if (!malformed.empty()) throw std::runtime_error(malformed);
        if (!rfc2217()) {
            if (port.baudrate != kTcpPortSpeed) throw std::runtime_error(kTcpKeepsSpeed);
            if (port.mode9b) throw std::runtime_error(kTcpKeepsParity);
        }
        connectSocket();
        baudrate = port.baudrate;
        if (rfc2217()) negotiate(port.network_timeout);
    }

    void mustBeUsable() const {
        if (ended) throw std::runtime_error("the connection has ended");
        if (!socket.is_open()) throw std::runtime_error("not connected");
    }
};

NetworkPort::NetworkPort(const DeviceName& name, PortState& port)
    : PortBackend(port), impl_(std::make_unique<Impl>(name, port)) {
    port_.device = name.text;
}

NetworkPort::~NetworkPort() { impl_->closeSocket(); }

bool NetworkPort::open(bool /*force*/) {
    auto& i = *impl_;
    i.closeSocket();
    port_.opened = i.guarded("Open", "Can't open port", false, [&] {
        i.opening = true;
        try {
            i.open();
        } catch (const std::exception& e) {
            i.opening = false;
            i.closeSocket();
            throw ULXSerialPortException("cannot open " + printableText(port_.device) + ": " +
                                         e.what());
        }
        i.opening = false;
        return true;
    });
    return port_.opened;
}

bool NetworkPort::connected() const { return impl_->usable(); }

bool NetworkPort::write(const Bytes& data, size_t, size_t) {
    auto& i = *impl_;
    i.mustBeUsable();
    i.sendAll(i.codec ? tn::escaped(data) : data, port_.device_timeout);
    return true;
}

std::optional<Bytes> NetworkPort::read(size_t n, size_t max) {
    auto& i = *impl_;
    try {
        i.mustBeUsable();
        const auto deadline = after(port_.device_timeout);
        // What has come beyond n is taken too, up to max, as a local read does.
        if (i.rx.size() >= n && i.rx.size() < max) i.receiveNow();
        while (i.rx.size() < n) {
            if (!i.receive(deadline) && Clock::now() >= deadline) break;
        }
        const size_t k = std::min(i.rx.size(), max);
        Bytes got(i.rx.begin(), i.rx.begin() + static_cast<std::ptrdiff_t>(k));
        i.rx.erase(i.rx.begin(), i.rx.begin() + static_cast<std::ptrdiff_t>(k));
        return got;
    } catch (...) {
        if (port_.raise) throw;  // the port logs it and raises "Read"
        // With raising off, a failed read of a network port is traced as an empty one.
        ulxProcessException("Port.Read");
        return Bytes{};
    }
}

size_t NetworkPort::inWaiting() {
    auto& i = *impl_;
    i.mustBeUsable();
    while (i.receiveNow()) {
    }
    return i.rx.size();
}

bool NetworkPort::close() {
    impl_->closeSocket();
    return true;
}

bool NetworkPort::setBaudrate(uint32_t baudrate) {
    auto& i = *impl_;
    if (!i.socket.is_open()) return true;
    if (!i.rfc2217()) {
        if (baudrate != i.baudrate) throw std::runtime_error(kTcpKeepsSpeed);
        return true;
    }
    i.mustBeUsable();
    i.request({}, {Impl::expectSpeed(baudrate)}, baudrate, port_.network_timeout);
    i.baudrate = baudrate;
    return true;
}

bool NetworkPort::set9bMode(bool on) {
    auto& i = *impl_;
    if (!i.socket.is_open()) return true;
    if (!i.rfc2217()) {
        if (on) throw std::runtime_error(kTcpKeepsParity);
        return true;
    }
    i.mustBeUsable();
    i.request({}, {Impl::expectParity(on)}, i.baudrate, port_.network_timeout);
    return true;
}

bool NetworkPort::setDTR(bool on) {
    auto& i = *impl_;
    // A tcp:// port has no modem lines to set, as a pseudo-terminal has none.
    if (!i.socket.is_open() || !i.rfc2217()) return true;
    i.mustBeUsable();
    i.sendAll(Impl::dtrRequest(on), 1.0);
    return true;
}

}  // namespace ulx
