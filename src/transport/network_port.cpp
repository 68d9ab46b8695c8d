#include "transport/network_port.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "console/logging.h"
#include "transport/telnet_codec.h"
#include "console/ulx_aux.h"
#include "transport/ulx_serialport.h"

namespace ulx {

const char* const kTcpKeepsSpeed = "tcp:// ports keep the server's line speed; use rfc2217://";
const char* const kTcpKeepsParity = "tcp:// ports keep the server's parity; use rfc2217://";

namespace {

using Clock = std::chrono::steady_clock;
namespace tn = telnet;

constexpr double kConnectTimeout = 3.0;
constexpr size_t kReceiveChunk = 64 * 1024;
// Received bytes a port holds unread; beyond this it stops taking bytes from the server (TCP
// then holds the server back) until the caller reads.
constexpr size_t kMaxQueued = 1024 * 1024;
// What a server said before it ended a connection that was opening, at most this much of it.
constexpr size_t kMaxSaid = 80;

struct Scheme {
    const char* prefix;
    NetworkAddress::Kind kind;
};
constexpr Scheme kSchemes[] = {
    {"rfc2217://", NetworkAddress::Kind::Rfc2217},
    {"tcp://", NetworkAddress::Kind::Tcp},
};

const Scheme* schemeOf(const std::string& name) {
    for (const auto& s : kSchemes) {
        const size_t n = std::strlen(s.prefix);
        if (name.size() < n) continue;
        bool same = true;
        for (size_t i = 0; i < n && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(name[i])) == s.prefix[i];
        }
        if (same) return &s;
    }
    return nullptr;
}

std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min(std::ceil(left), 3600.0 * 1000));
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(std::min(seconds, 3600.0)));
}

bool hostCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           c == ':' || c == '%';
}

}  // namespace

bool isNetworkPortName(const std::string& name) { return schemeOf(name) != nullptr; }

std::optional<NetworkAddress> parseNetworkPortName(const std::string& name, std::string* why) {
    const Scheme* scheme = schemeOf(name);
    const auto fail = [&](const std::string& reason) -> std::optional<NetworkAddress> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (!scheme) return fail("not a network port name (rfc2217://HOST:PORT or tcp://HOST:PORT)");
    const std::string form = std::string(scheme->prefix) + "HOST:PORT";
    const std::string rest = name.substr(std::strlen(scheme->prefix));
    NetworkAddress a;
    a.kind = scheme->kind;
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return fail("the address needs a host and a port number (" + form + ")");
        a.host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos)
            return fail("the address needs a host and a port number (" + form + ")");
        a.host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (a.host.find(':') != std::string::npos)
            return fail("an IPv6 address goes in brackets (" + std::string(scheme->prefix) +
                        "[::1]:PORT)");
    }
    if (a.host.empty()) return fail("the address needs a host and a port number (" + form + ")");
    if (!std::all_of(a.host.begin(), a.host.end(), hostCharacter))
        return fail("the host holds characters no host name or address has");
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        }))
        return fail("the port number must be from 1 to 65535");
    const unsigned long number = std::stoul(port);
    if (number < 1 || number > 65535) return fail("the port number must be from 1 to 65535");
    a.port = static_cast<uint16_t>(number);
    return a;
}

bool portKeepsLineSpeed(const std::string& name) {
    const Scheme* scheme = schemeOf(name);
    return scheme && scheme->kind == NetworkAddress::Kind::Tcp;
}

struct NetworkPort::Impl {
    Impl(const std::string& port_name, const bool& raise_errors)
        : name(port_name), raise(raise_errors) {
        address = parseNetworkPortName(name, &malformed);
    }

    std::string name;
    const bool& raise;
    std::optional<NetworkAddress> address;
    std::string malformed;
    int fd = -1;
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

    bool rfc2217() const { return address && address->kind == NetworkAddress::Kind::Rfc2217; }
    bool usable() const { return fd >= 0 && !ended; }

    // Runs one operation under the error policy: a failure is logged as "Port.<label>" and
    // raises what (raising on) or gives failed.
    template <class R, class Op>
    R guarded(const char* label, const char* what, R failed, Op op) {
        try {
            return op();
        } catch (...) {
            ulxProcessException(std::string("Port.") + label);
            if (raise) throw ULXSerialPortException(what);
            return failed;
        }
    }

    void closeSocket() {
        if (fd >= 0) {
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
        fd = -1;
        ended = false;
        codec.reset();
        rx.clear();
        pending.clear();
    }

    void connectSocket() {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(address->port);
        const int rc = ::getaddrinfo(address->host.c_str(), service.c_str(), &hints, &found);
        if (rc != 0) {
            throw std::runtime_error(fmt::format("the host {} is not known ({})",
                                                 printableText(address->host),
                                                 lowerFirst(::gai_strerror(rc))));
        }
        const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
        const auto deadline = after(kConnectTimeout);
        std::string why = "no address";
        for (const addrinfo* a = found; a; a = a->ai_next) {
            const int s = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (s < 0) {
                why = errnoText(errno);
                continue;
            }
            int err = ::connect(s, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
            if (err == EINPROGRESS) {
                pollfd p{s, POLLOUT, 0};
                int r;
                do {
                    r = ::poll(&p, 1, millisecondsUntil(deadline));
                } while (r < 0 && errno == EINTR);
                if (r <= 0) {
                    ::close(s);
                    throw std::runtime_error(
                        fmt::format("no answer from the server within {:g} s", kConnectTimeout));
                }
                socklen_t len = sizeof err;
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
            if (err != 0) {
                why = errnoText(err);
                ::close(s);
                continue;
            }
            // Every exchange is a small request and a small reply: no waiting to fill segments.
            const int one = 1;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd = s;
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

    // Sends every byte; each stall may last at most timeout seconds. Bytes from the server are
    // taken meanwhile, so that neither side waits for the other with full buffers.
    void sendAll(const Bytes& bytes, double timeout) { sendRaw(bytes, timeout, true); }

    void sendRaw(const Bytes& bytes, double timeout, bool take_input) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t k = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (k > 0) {
                done += static_cast<size_t>(k);
                continue;
            }
            if (k < 0 && errno == EINTR) continue;
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const auto deadline = after(timeout);
                for (;;) {
                    const bool room = rx.size() < kMaxQueued;
                    pollfd p{fd, static_cast<short>(POLLOUT | (take_input && room ? POLLIN : 0)),
                             0};
                    const int r = ::poll(&p, 1, millisecondsUntil(deadline));
                    if (r < 0 && errno == EINTR) continue;
                    if (r < 0) throw std::runtime_error("poll: " + errnoText(errno));
                    if (r == 0) {
                        throw std::runtime_error(
                            fmt::format("the server took no bytes for {:g} s", timeout));
                    }
                    if (p.revents & POLLOUT) break;
                    if (p.revents & POLLIN) {
                        receiveNow();
                        continue;
                    }
                    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                        endedNow("the connection broke");
                    }
                }
                continue;
            }
            if (k < 0 && (errno == EPIPE || errno == ECONNRESET)) {
                endedNow("the server closed the connection");
            }
            endedNow("the connection broke (" + errnoText(errno) + ")");
        }
    }

    // Takes what the server has sent, without waiting. False when nothing was there.
    bool receiveNow() {
        if (rx.size() >= kMaxQueued) return false;
        chunk.resize(kReceiveChunk);
        const ssize_t k = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (k == 0) endedNow("the server closed the connection");
        if (k < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
            if (errno == ECONNRESET) endedNow("the server closed the connection");
            endedNow("the connection broke (" + errnoText(errno) + ")");
        }
        take(chunk.data(), static_cast<size_t>(k));
        return true;
    }

    // Waits at most wait_ms for bytes from the server and takes them. False when none came.
    bool receive(int wait_ms) {
        if (rx.size() >= kMaxQueued) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, wait_ms);
        if (r < 0) {
            if (errno == EINTR) return false;
            throw std::runtime_error("poll: " + errnoText(errno));
        }
        if (r == 0) return false;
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
            receive(millisecondsUntil(deadline));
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
    void negotiate(const LineSettings& line, double timeout) {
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
            receive(millisecondsUntil(deadline));
        }
        if (codec->local(tn::kOptionComPort) != tn::OptionState::Yes)
            throw std::runtime_error("the server does not offer RFC 2217 (COM-PORT-OPTION)");
        if (codec->local(tn::kOptionBinary) != tn::OptionState::Yes ||
            codec->remote(tn::kOptionBinary) != tn::OptionState::Yes)
            throw std::runtime_error("the server refused binary transmission");
        request(dtrRequest(line.dtr),
                {expectSpeed(line.baudrate), expect(tn::ComPort::SetDatasize, 8, "SET-DATASIZE"),
                 expectParity(line.mode9b),
                 expect(tn::ComPort::SetStopsize, tn::kStopsizeOne, "SET-STOPSIZE"),
                 expect(tn::ComPort::SetControl, tn::kControlNoFlowControl, "SET-CONTROL")},
                line.baudrate, timeout);
    }

    void open(const LineSettings& line, double timeout) {
        if (!address) throw std::runtime_error(malformed);
        if (!rfc2217()) {
            if (line.baudrate != kTcpPortSpeed) throw std::runtime_error(kTcpKeepsSpeed);
            if (line.mode9b) throw std::runtime_error(kTcpKeepsParity);
        }
        connectSocket();
        baudrate = line.baudrate;
        if (rfc2217()) negotiate(line, timeout);
    }

    void mustBeUsable() const {
        if (ended) throw std::runtime_error("the connection has ended");
        if (fd < 0) throw std::runtime_error("not connected");
    }
};

NetworkPort::NetworkPort(const std::string& name, const bool& raise_errors)
    : impl_(std::make_unique<Impl>(name, raise_errors)) {}

NetworkPort::~NetworkPort() { impl_->closeSocket(); }

bool NetworkPort::open(const LineSettings& line, double response_timeout) {
    auto& i = *impl_;
    i.closeSocket();
    return i.guarded("Open", "Can't open port", false, [&] {
        i.opening = true;
        try {
            i.open(line, response_timeout);
        } catch (const std::exception& e) {
            i.opening = false;
            i.closeSocket();
            throw ULXSerialPortException("cannot open " + printableText(i.name) + ": " + e.what());
        }
        i.opening = false;
        return true;
    });
}

bool NetworkPort::connected() const { return impl_->usable(); }

bool NetworkPort::write(const Bytes& data, double timeout) {
    auto& i = *impl_;
    return i.guarded("Write", "Write", false, [&] {
        i.mustBeUsable();
        i.sendAll(i.codec ? tn::escaped(data) : data, timeout);
        return true;
    });
}

Bytes NetworkPort::read(size_t n, size_t max, double timeout) {
    auto& i = *impl_;
    Bytes out = i.guarded("Read", "Read", Bytes{}, [&] {
        i.mustBeUsable();
        const auto deadline = after(timeout);
        // What has come beyond n is taken too, up to max, as a local read does.
        if (i.rx.size() >= n && i.rx.size() < max) i.receive(0);
        while (i.rx.size() < n) {
            if (!i.receive(millisecondsUntil(deadline)) && Clock::now() >= deadline) break;
        }
        const size_t k = std::min(i.rx.size(), max);
        Bytes got(i.rx.begin(), i.rx.begin() + static_cast<std::ptrdiff_t>(k));
        i.rx.erase(i.rx.begin(), i.rx.begin() + static_cast<std::ptrdiff_t>(k));
        return got;
    });
    if (log::enabled(log::Level::INFO)) {
        log::info("SerialPort.Read(%s):%s", i.name, splitHexBuff(out.data(), out.size()));
    }
    return out;
}

size_t NetworkPort::inWaiting() {
    auto& i = *impl_;
    return i.guarded("inWaiting", "inWaiting", size_t{0}, [&] {
        i.mustBeUsable();
        while (i.receive(0)) {
        }
        return i.rx.size();
    });
}

void NetworkPort::close(bool silent) {
    impl_->closeSocket();
    if (!silent) log::info("Port %s has been closed!", impl_->name);
}

bool NetworkPort::setBaudrate(uint32_t baudrate, double response_timeout) {
    auto& i = *impl_;
    if (i.fd < 0) return true;
    return i.guarded("setBaudrate", "setBaudrate", false, [&] {
        if (!i.rfc2217()) {
            if (baudrate != i.baudrate) throw std::runtime_error(kTcpKeepsSpeed);
            return true;
        }
        i.mustBeUsable();
        i.request({}, {Impl::expectSpeed(baudrate)}, baudrate, response_timeout);
        i.baudrate = baudrate;
        return true;
    });
}

bool NetworkPort::set9bMode(bool on, double response_timeout) {
    auto& i = *impl_;
    if (i.fd < 0) return true;
    return i.guarded("set9bMode", "set9bMode", false, [&] {
        if (!i.rfc2217()) {
            if (on) throw std::runtime_error(kTcpKeepsParity);
            return true;
        }
        i.mustBeUsable();
        i.request({}, {Impl::expectParity(on)}, i.baudrate, response_timeout);
        return true;
    });
}

bool NetworkPort::setDTR(bool on) {
    auto& i = *impl_;
    // A tcp:// port has no modem lines to set, as a pseudo-terminal has none.
    if (i.fd < 0 || !i.rfc2217()) return true;
    return i.guarded("setDTR", "setDTR", false, [&] {
        i.mustBeUsable();
        i.sendAll(Impl::dtrRequest(on), 1.0);
        return true;
    });
}

}  // namespace ulx
