#include "bridge_server.h"

#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <climits>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>

#include "bridge_requests.h"
#include "common/device_lock.h"
#include "common/logging.h"
#include "common/ulx_serialport.h"
#include "common/ws_bridge.h"

namespace ulx::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr auto kUpgradeTime = std::chrono::seconds(5);
// A client that sends nothing (not even a pong) for this long is gone.
constexpr auto kIdle = std::chrono::seconds(40);
// Device data waiting for a slow client: beyond this the device is not read until it drains.
constexpr size_t kMaxQueued = 256;

// Two names of one device (a link and its target) are one device.
std::string deviceKey(const std::string& name) {
    char resolved[PATH_MAX];
    if (::realpath(name.c_str(), resolved)) return resolved;
    return name;
}

std::string reasonText(const beast::error_code& ec) { return ec.message(); }

// A text a client sent, fit for the log: control and non-ASCII characters escaped.
std::string printable(const std::string& text) {
    const std::string quoted = bridgeJsonText(OrderedJson(text));
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

std::string endpointText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

// ---------------------------------------------------------------------------------------
// One client connection: the websocket upgrade, then request after request; at most one
// device open at a time.

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Server& server, tcp::socket socket)
        : server_(server), ws_(std::move(socket)), io_(ws_.get_executor()) {
        beast::error_code ec;
        const auto remote = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
        peer_ = ec ? std::string("?") : endpointText(remote);
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    }

    void start() {
        log::info("client %s connected", peer_);
        parser_.emplace();
        parser_->header_limit(8 * 1024);
        beast::get_lowest_layer(ws_).expires_after(kUpgradeTime);
        http::async_read(ws_.next_layer(), http_buffer_, *parser_,
                         [self = shared_from_this()](const beast::error_code& ec, size_t) {
                             self->onUpgradeRequest(ec);
                         });
    }

    // Closes the device and the connection (server shutting down, device taken over).
    void shutdown(websocket::close_code code, const std::string& why) {
        closeDevice(why);
        if (close_pending_ || ended_) return;
        close_pending_ = true;
        close_reason_ = websocket::close_reason(code, why);
        if (!accepted_) return endConnection();
        if (!writing_) doClose();
    }

    const std::string& peer() const { return peer_; }

  private:
    // Upgrade ------------------------------------------------------------------------------

    void onUpgradeRequest(const beast::error_code& ec) {
        if (ec) {
            log::info("client %s: no websocket upgrade: %s", peer_, reasonText(ec));
            return endConnection();
        }
        const auto& req = parser_->get();
        if (!websocket::is_upgrade(req)) {
            log::warning("client %s: refused: not a websocket upgrade", peer_);
            return refuse(http::status::bad_request, "websocket upgrade expected");
        }
        const auto origin = req.find(http::field::origin);
        if (origin != req.end()) {
            const std::string value(origin->value().data(), origin->value().size());
            const auto& allowed = server_.options().allow_origin;
            if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
                log::warning("client %s: refused: Origin %s is not allowed (--allow-origin)", peer_,
                             printable(value));
                return refuse(http::status::forbidden, "origin not allowed");
            }
        }
        if (close_pending_) return endConnection();
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = kUpgradeTime;
        t.idle_timeout = kIdle;
        t.keep_alive_pings = true;
        ws_.set_option(t);
        ws_.read_message_max(server_.options().max_message);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "ulx_bridge"); }));
        ws_.async_accept(
            req, [self = shared_from_this()](const beast::error_code& e) { self->onAccepted(e); });
    }

    void refuse(http::status status, const std::string& text) {
        auto res = std::make_shared<http::response<http::string_body>>(status, 11);
        res->set(http::field::server, "ulx_bridge");
        res->set(http::field::content_type, "text/plain");
        res->keep_alive(false);
        res->body() = text + "\n";
        res->prepare_payload();
        http::async_write(ws_.next_layer(), *res,
                          [self = shared_from_this(), res](const beast::error_code&, size_t) {
                              self->endConnection();
                          });
    }

    void onAccepted(const beast::error_code& ec) {
        if (ec) {
            log::info("client %s: websocket upgrade failed: %s", peer_, reasonText(ec));
            return endConnection();
        }
        accepted_ = true;
        if (close_pending_) return doClose();
        readMessage();
    }

    // Requests -----------------------------------------------------------------------------

    void readMessage() {
        if (ended_) return;
        ws_.async_read(buffer_, [self = shared_from_this()](const beast::error_code& ec, size_t) {
            self->onMessage(ec);
        });
    }

    void onMessage(const beast::error_code& ec) {
        if (ec) {
            if (ec == websocket::error::closed) {
                log::info("client %s closed the connection", peer_);
            } else if (ec == websocket::error::message_too_big) {
                log::warning("client %s: message larger than %zu bytes; disconnected", peer_,
                             server_.options().max_message);
            } else if (ec != asio::error::operation_aborted) {
                log::info("client %s: connection lost: %s", peer_, reasonText(ec));
            }
            return endConnection();
        }
        const std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        handle(text);
    }

    void handle(const std::string& text) {
        const BridgeRequest request = parseBridgeRequest(text);
        if (!request.error.empty()) return answer(request.action, false, request.error);
        const std::string action = request.action.get<std::string>();
        const Json& params = request.params;
        if (action == "open") return open(params);
        if (action == "write") return write(params);
        if (action == "close") return close(params);
        if (action == "info") return info();
        answer(action, false, "unknown action");
    }

    // Sends the response and goes on with the next request.
    void answer(const Json& action, bool done, const std::string& error = "",
                const std::optional<OrderedJson>& info = std::nullopt) {
        OrderedJson r;
        r["response"] = action;
        r["done"] = done;
        if (!error.empty()) r["error"] = error;
        if (info) r["info"] = *info;
        send(bridgeJsonText(r));
        readMessage();
    }

    void open(const Json& params) {
        std::string why;
        const std::optional<OpenParams> request = parseOpenParams(params, why);
        if (!request) return answer("open", false, why);
        const std::string& device = request->device;
        const bool force = request->force;
        const bool nine_bit = request->nine_bit;
        if (!server_.served(device)) {
            log::warning("client %s: refused device %s: not an enumerated or --allow'ed device",
                         peer_, printable(device));
            return answer("open", false, "device not served");
        }
        const std::string key = deviceKey(device);
        if (serial_ && key != device_key_)
            return answer("open", false, "this connection has " + device_ + " open");
        if (serial_) closeDevice("reopened");
        if (auto other = server_.holder(key); other && other.get() != this) {
            if (!force) {
                log::warning("client %s: device %s is in use by client %s", peer_, device,
                             other->peer());
                return answer("open", false, "device in use by another client");
            }
            log::warning("client %s takes device %s over from client %s", peer_, device,
                         other->peer());
            other->shutdown(websocket::close_code::policy_error, "device taken over");
        }
        try {
            auto port = std::make_unique<asio::serial_port>(io_);
            port->open(device);
            // The device is this bridge's alone while a client has it open.
            if (const DeviceLock lock = lockDevice(port->native_handle()); lock.held)
                throw std::runtime_error(inUseText(lock.holder));
            using sp = asio::serial_port_base;
            port->set_option(sp::baud_rate(request->baudrate));
            port->set_option(sp::character_size(8));
            port->set_option(sp::parity(nine_bit ? sp::parity::even : sp::parity::none));
            port->set_option(sp::stop_bits(sp::stop_bits::one));
            port->set_option(sp::flow_control(sp::flow_control::none));
            int bits = TIOCM_DTR;  // a device without modem lines (a PTY) refuses; no matter
            ::ioctl(port->native_handle(), TIOCMBIS, &bits);
            serial_ = std::move(port);
        } catch (const std::exception& e) {
            log::error("client %s: cannot open %s: %s", peer_, device, e.what());
            return answer("open", false, e.what());
        }
        device_ = device;
        device_key_ = key;
        ++generation_;
        server_.hold(key, shared_from_this());
        log::info("client %s opened %s at %d bit/s%s", peer_, device, request->baudrate,
                  nine_bit ? " (9-bit)" : "");
        readDevice();
        answer("open", true);
    }

    void write(const Json& params) {
        if (!holds(params)) return answer("write", false, "device not open");
        std::string why;
        std::optional<Bytes> bytes = parseWriteBuff(params, why);
        if (!bytes) return answer("write", false, why);
        tx_ = std::move(*bytes);
        asio::async_write(*serial_, asio::buffer(tx_),
                          [self = shared_from_this(), gen = generation_](
                              const beast::error_code& ec, size_t) { self->onWritten(gen, ec); });
    }

    void onWritten(uint64_t gen, const beast::error_code& ec) {
        if (ec || gen != generation_ || !serial_) {
            if (ec && ec != asio::error::operation_aborted) {
                log::error("client %s: write to %s failed: %s", peer_, device_, reasonText(ec));
                closeDevice("write failed");
            }
            return answer("write", false, ec ? reasonText(ec) : "device closed");
        }
        answer("write", true);
    }

    void close(const Json& params) {
        if (!holds(params)) return answer("close", false, "device not open");
        closeDevice("closed by the client");
        answer("close", true);
    }

    void info() {
        OrderedJson list = OrderedJson::array();
        for (const auto& r : server_.servedList()) {
            OrderedJson rec;
            rec["vid"] = r.vid;
            rec["pid"] = r.pid;
            rec["uuid"] = r.uuid;
            rec["name"] = r.name;
            rec["description"] = r.description;
            list.push_back(rec);
        }
        answer("info", true, "", list);
    }

    bool holds(const Json& params) const {
        return serial_ && params.contains("device") && params["device"].is_string() &&
               params["device"].get<std::string>() == device_;
    }

    // Device -------------------------------------------------------------------------------

    void closeDevice(const std::string& why) {
        if (!serial_) return;
        beast::error_code ignored;
        releaseDevice(serial_->native_handle());
        serial_->close(ignored);
        serial_.reset();
        ++generation_;
        device_reading_ = false;
        read_paused_ = false;
        server_.release(device_key_, this);
        log::info("client %s: device %s closed (%s)", peer_, device_, why);
    }

    void readDevice() {
        if (!serial_ || device_reading_) return;
        if (outbox_.size() >= kMaxQueued) {
            read_paused_ = true;
            return;
        }
        device_reading_ = true;
        serial_->async_read_some(asio::buffer(rx_), [self = shared_from_this(), gen = generation_](
                                                        const beast::error_code& ec, size_t n) {
            self->onDeviceRead(gen, ec, n);
        });
    }

    void onDeviceRead(uint64_t gen, const beast::error_code& ec, size_t n) {
        if (gen != generation_) return;  // from a device since closed
        device_reading_ = false;
        if (ec) {
            log::error("client %s: device %s lost: %s", peer_, device_, reasonText(ec));
            // The client's port is of no use any more: it sees the connection go.
            return shutdown(websocket::close_code::going_away, "device lost");
        }
        OrderedJson data;
        data["action"] = "data";
        data["params"]["buff"] = std::vector<uint8_t>(rx_.begin(), rx_.begin() + n);
        send(bridgeJsonText(data));
        readDevice();
    }

    // Connection ---------------------------------------------------------------------------

    void send(std::string text) {
        if (close_pending_ || ended_) return;
        outbox_.push_back(std::move(text));
        doWrite();
    }

    void doWrite() {
        if (writing_ || outbox_.empty() || ended_) return;
        writing_ = true;
        ws_.text(true);
        ws_.async_write(
            asio::buffer(outbox_.front()),
            [self = shared_from_this()](const beast::error_code& ec, size_t) { self->onSent(ec); });
    }

    void onSent(const beast::error_code& ec) {
        writing_ = false;
        outbox_.pop_front();
        if (ec) return endConnection();
        if (close_pending_) return doClose();
        if (read_paused_ && outbox_.size() < kMaxQueued / 2) {
            read_paused_ = false;
            readDevice();
        }
        doWrite();
    }

    void doClose() {
        if (closing_ || ended_) return;
        closing_ = true;
        ws_.async_close(close_reason_, [self = shared_from_this()](const beast::error_code&) {
            self->endConnection();
        });
    }

    void endConnection() {
        if (ended_) return;
        ended_ = true;
        closeDevice("client gone");
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
        log::info("client %s disconnected", peer_);
        server_.ended(this);
    }

    Server& server_;
    websocket::stream<beast::tcp_stream> ws_;
    asio::any_io_executor io_;
    std::string peer_;
    beast::flat_buffer http_buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    beast::flat_buffer buffer_;
    bool accepted_ = false, writing_ = false, close_pending_ = false, closing_ = false,
         ended_ = false;
    websocket::close_reason close_reason_{websocket::close_code::normal};
    std::deque<std::string> outbox_;

    std::unique_ptr<asio::serial_port> serial_;
    std::string device_, device_key_;
    uint64_t generation_ = 0;
    bool device_reading_ = false, read_paused_ = false;
    std::array<uint8_t, 4096> rx_{};
    std::vector<uint8_t> tx_;
};

// ---------------------------------------------------------------------------------------

Server::Server(asio::io_context& io, Options options)
    : io_(io), options_(std::move(options)), acceptor_(io) {}

Server::~Server() = default;

tcp::endpoint Server::listen() {
    const tcp::endpoint endpoint(asio::ip::make_address(options_.listen), options_.port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    return acceptor_.local_endpoint();
}

void Server::start() { accept(); }

void Server::accept() {
    acceptor_.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || shutting_down_) return;
            log::error("accept: %s", ec.message());
            return accept();
        }
        for (auto it = sessions_.begin(); it != sessions_.end();)
            it = it->second.expired() ? sessions_.erase(it) : std::next(it);
        if (sessions_.size() >= options_.max_clients) {
            beast::error_code ignored;
            const auto remote = socket.remote_endpoint(ignored);
            log::warning("refused a client from %s: %zu clients connected (--max-clients)",
                         ignored ? std::string("?") : endpointText(remote), sessions_.size());
            socket.close(ignored);
        } else {
            auto session = std::make_shared<Session>(*this, std::move(socket));
            sessions_[session.get()] = session;
            session->start();
        }
        accept();
    });
}

void Server::shutdown() {
    shutting_down_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    // A session that ends at once leaves the map: walk a copy.
    const auto sessions = sessions_;
    for (const auto& [ptr, weak] : sessions) {
        if (auto s = weak.lock()) s->shutdown(websocket::close_code::going_away, "bridge stopping");
    }
}

void Server::ended(const Session* session) { sessions_.erase(session); }

bool Server::idle() const {
    for (const auto& [ptr, weak] : sessions_)
        if (!weak.expired()) return false;
    return true;
}

std::vector<PortRecord> Server::servedList() const {
    std::vector<PortRecord> out = Port::portList();
    for (const auto& a : options_.allow) {
        bool listed = false;
        for (const auto& r : out) listed = listed || r.name == a;
        if (listed) continue;
        PortRecord r;
        r.name = a;
        r.uuid = "-";  // no USB information
        out.push_back(r);
    }
    return out;
}

bool Server::served(const std::string& device) const {
    if (device.empty()) return false;
    for (const auto& r : servedList())
        if (r.name == device) return true;
    return false;
}

std::shared_ptr<Session> Server::holder(const std::string& key) const {
    const auto it = holders_.find(key);
    return it == holders_.end() ? nullptr : it->second.lock();
}

void Server::hold(const std::string& key, const std::shared_ptr<Session>& session) {
    holders_[key] = session;
}

void Server::release(const std::string& key, const Session* session) {
    const auto it = holders_.find(key);
    if (it == holders_.end()) return;
    const auto holder = it->second.lock();
    if (!holder || holder.get() == session) holders_.erase(it);
}

}  // namespace ulx::bridge
