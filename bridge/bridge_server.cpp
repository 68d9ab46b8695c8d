/*
 * Serves serial devices to websocket clients over plain TCP or TLS. Server accepts a connection,
 * counts it as a handshake and starts a Session, which checks the upgrade request, token and
 * origin, takes a client place and then serves JSON requests one at a time. Device bytes go the
 * other way, from the port through a bounded outbox to the client. Pending callbacks keep a
 * Session alive; Server holds weak pointers and must outlive its sessions. No lock guards the
 * shared tables, so handlers must run one at a time. The call order is listen, start, shutdown,
 * then waiting for idle.
 */
#include "bridge_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "bridge_requests.h"
#include "transport/byte_stream.h"
#include "platform/device_lock.h"
#include "platform/files.h"
#include "console/logging.h"
#include "platform/serial_line.h"
#include "transport/ulx_serialport.h"
#include "transport/ws_bridge.h"

namespace ulx::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// From the connection to its authentication: the TLS handshake, the upgrade request and any
// refusal together. A token holder needs a fraction of it.
constexpr auto kHandshakeTime = std::chrono::seconds(3);
// The close handshake of an upgraded connection.
constexpr auto kCloseTime = std::chrono::seconds(5);
// A client that sends nothing (not even a pong) for this long is gone.
constexpr auto kIdle = std::chrono::seconds(40);
// Messages waiting for a slow client: beyond either bound the device is not read and no
// further request is read until the queue drains to half.
constexpr size_t kMaxQueued = 256;
constexpr size_t kMaxQueuedBytes = 1024 * 1024;
// A device write must be done in this time plus the time its bytes take on the line.
constexpr auto kWriteGrace = std::chrono::seconds(2);
// Device lists (an enumeration each) served to one connection at most this often.
constexpr auto kInfoInterval = std::chrono::milliseconds(200);
// What of a client's text goes into an answer or a log line.
constexpr size_t kEchoedBytes = 64;
// Handshakes in progress from one source and in all, at least: one source never needs more
// at once than there are client places, so the bounds grow with --max-clients.
constexpr size_t kHandshakesPerSource = 8;
// With 200 client places the two bounds become 200 and 400; with 4 places they stay at 8 and 256.
constexpr size_t kHandshakesInAll = 256;
// An accept that failed (no descriptor left, say) is tried again after this pause.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Two names of one device (a link and its target) are one device.
std::string deviceKey(const std::string& name) {
    // A name that cannot be resolved, such as that of an unplugged device, stands for itself, so a
    // name that is not empty always gives a usable key.
    const std::string resolved = platform::realPath(name);
    return resolved.empty() ? name : resolved;
}

std::string reasonText(const beast::error_code& ec) { return ec.message(); }

// A text a client sent, fit for the log: cut, control and non-ASCII characters escaped.
std::string printable(const std::string& text) {
    // The text is written as a JSON string to borrow its escaping, then the two enclosing quotes
    // are cut off. A quote inside the text keeps its backslash.
    const std::string quoted = bridgeJsonText(OrderedJson(cutText(text, kEchoedBytes)));
    return quoted.substr(1, quoted.size() - 2);
}

std::array<unsigned char, 32> sha256(const std::string& text) {
    std::array<unsigned char, 32> digest{};
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &n, EVP_sha256(), nullptr);
    return digest;
}


}  // namespace

std::string endpointText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

// ---------------------------------------------------------------------------------------
// One client connection: the websocket upgrade, then request after request; at most one
// device open at a time. Plain and TLS connections differ only in their byte stream.

class Session : public std::enable_shared_from_this<Session> {
  public:
    // Over TLS when a context is given. `source` is what the connection is counted against
    // (sourceOf), `peer` its address as logged.
    Session(Server& server, uint64_t id, std::string source, std::string peer, tcp::socket socket,
            ssl::context* tls)
        : server_(server),
          ws_(tls ? ByteStream(std::move(socket), *tls) : ByteStream(std::move(socket))),
          io_(ws_.get_executor()),
          write_timer_(io_),
          info_timer_(io_),
          deadline_(Clock::now() + kHandshakeTime),
          peer_(std::move(peer)),
          source_(std::move(source)),
          id_(id) {
        // Short answers and device bytes leave at once instead of waiting to be joined with later
        // ones. A failure here costs only delay, so the error is dropped.
        beast::error_code ec;
        tcpStream().socket().set_option(tcp::no_delay(true), ec);
    }

    const std::string& peer() const { return peer_; }
    uint64_t id() const { return id_; }

    // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
    // session. The deadline is a fixed point in time, set when the session was made: a slow TLS
    // handshake leaves less time for the upgrade request and for a refusal.
    void start() {
        tcpStream().expires_at(deadline_);
        if (!ws_.next_layer().tlsHandle()) return readUpgrade();
        ws_.next_layer().asyncHandshake(
            ssl::stream_base::server, [self = shared_from_this()](const beast::error_code& ec) {
                if (ec) {
                    self->server_.refused(log::Level::INFO, "TLS handshake failed", self->source_,
                                         "client %s: TLS handshake failed: %s", self->peer_,
                                         reasonText(ec));
                    return self->endConnection();
                }
                self->readUpgrade();
            });
    }

    // Closes the device and the connection (server shutting down, device taken over).
    void shutdown(websocket::close_code code, const std::string& why) {
        // Done at once and not after the close handshake: a session taking the device over opens
        // it as soon as this call returns.
        closeDevice(why);
        if (close_pending_ || ended_) return;
        close_pending_ = true;
        close_reason_ = websocket::close_reason(code, why);
        // Before the upgrade there is no websocket to close politely, so the connection is simply
        // cut. If a message is on its way out, onSent starts the close when it is done.
        if (!accepted_) return endConnection();
        if (!writing_) doClose();
    }

    // Ends a connection still in its handshake to make room for another source's.
    void evict() {
        server_.refused(log::Level::INFO, "handshake ended for another source", source_,
                        "client %s: handshake ended to make room for another source's", peer_);
        endConnection();
    }

  private:
    std::shared_ptr<Session> self() { return shared_from_this(); }
    beast::tcp_stream& tcpStream() { return ws_.next_layer().tcp(); }

    // Upgrade ------------------------------------------------------------------------------

    void readUpgrade() {
        // The limit bounds what a client without a token can make the bridge store. With
        // empty_body, a request that carries a body is an error.
        parser_.emplace();
        parser_->header_limit(8 * 1024);
        http::async_read(
            ws_.next_layer(), http_buffer_, *parser_,
            [self = self()](const beast::error_code& ec, size_t) { self->onUpgradeRequest(ec); });
    }

    void onUpgradeRequest(const beast::error_code& ec) {
        if (ec) {
            server_.refused(log::Level::INFO, "no websocket upgrade", source_,
                            "client %s: no websocket upgrade: %s", peer_, reasonText(ec));
            return endConnection();
        }
        const auto& req = parser_->get();
        if (!websocket::is_upgrade(req)) {
            server_.refused(log::Level::WARNING, "not a websocket upgrade", source_,
                            "client %s: refused: not a websocket upgrade", peer_);
            return refuse(http::status::bad_request, "websocket upgrade expected");
        }
        // With no token configured this whole block is skipped: nobody is asked for one and no
        // failure is counted.
        if (!server_.options().token.empty()) {
            // A source that failed lately is not heard at all: its guesses cost it time, and
            // it holds no place while it waits.
            const auto wait = server_.authBackoff(source_);
            if (wait.count() > 0) {
                // Rounded up because Retry-After counts whole seconds: 1200 ms is told as 2 s.
                // Rounded down, a client that obeyed would come back too early and be refused
                // again.
                const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
                server_.refused(log::Level::WARNING, "failed tokens", source_,
                                "client %s: refused: failed tokens, told to retry after %lld s",
                                peer_, static_cast<long long>(seconds));
                return refuse(http::status::too_many_requests, "too many failed tokens",
                              seconds);
            }
            const auto auth = req.find(http::field::authorization);
            const char* fault = nullptr;
            if (auth == req.end()) {
                fault = "no token";
            } else if (!server_.tokenMatches(std::string(auth->value()))) {
                fault = "wrong token";
            }
            if (fault) {
                // A missing token counts like a wrong one. The first failure brings no wait; the
                // second starts one, which the authBackoff test above then applies to the source's
                // next connection.
                server_.authFailed(source_);
                server_.refused(log::Level::WARNING, fault, source_, "client %s: refused: %s",
                                peer_, fault);
                return refuse(http::status::unauthorized, "token required");
            }
            // The source's failures are forgotten as soon as the token is right, even if the
            // origin or the number of clients leads to a refusal further down.
            server_.authSucceeded(source_);
        }
        // Browsers name the page's origin in a websocket upgrade, while other programs usually
        // send none. A request without the header passes; one with it must match an allowed value
        // exactly.
        const auto origin = req.find(http::field::origin);
        if (origin != req.end()) {
            const std::string value(origin->value().data(), origin->value().size());
            const auto& allowed = server_.options().allow_origin;
            if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
                server_.refused(log::Level::WARNING, "origin not allowed", source_,
                                "client %s: refused: Origin %s is not allowed (--allow-origin)", peer_,
                             printable(value));
                return refuse(http::status::forbidden, "origin not allowed");
            }
        }
        if (close_pending_) return endConnection();
        // On success the connection moves from the handshake count to the client count, so it can
        // no longer be chosen to make room for another source. It must therefore come after the
        // tests of token and origin.
        if (!server_.becomeClient(*this)) {
            server_.refused(log::Level::WARNING, "too many clients", source_,
                            "refused a client from %s: %zu clients connected (--max-clients)",
                            peer_, server_.clients());
            return refuse(http::status::service_unavailable, "too many clients");
        }
        client_ = true;
        log::info("client %s connected", peer_);
        // The websocket stream keeps its own time-outs from here on. Left in place, the deadline
        // set in start() would cut off a healthy client a few seconds after it connected.
        tcpStream().expires_never();
        websocket::stream_base::timeout t{};
        // The upgrade gets what is left of the same deadline: after 1.2 s of the 3 s, 1.8 s
        // remain. The lower bound of 1 ms keeps the value positive when the deadline has just
        // passed.
        t.handshake_timeout = std::max<Clock::duration>(deadline_ - Clock::now(),
                                                        std::chrono::milliseconds(1));
        t.idle_timeout = kIdle;
        t.keep_alive_pings = true;
        ws_.set_option(t);
        // A longer message ends the read with message_too_big, which onMessage logs before it ends
        // the connection.
        ws_.read_message_max(server_.options().max_message);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "ulx_bridge"); }));
        ws_.async_accept(req, [self = self()](const beast::error_code& e) { self->onAccepted(e); });
    }

    // Answers the upgrade request with a refusal, within what is left of the handshake's time.
    void refuse(http::status status, const std::string& text, long long retry_after_s = 0) {
        if (ended_) return;
        // async_write only refers to the message, so the callback below shares ownership of it
        // until the answer is out.
        auto res = std::make_shared<http::response<http::string_body>>(status, 11);
        res->set(http::field::server, "ulx_bridge");
        res->set(http::field::content_type, "text/plain");
        if (status == http::status::unauthorized) res->set(http::field::www_authenticate, "Bearer");
        if (retry_after_s > 0) res->set(http::field::retry_after, std::to_string(retry_after_s));
        res->keep_alive(false);
        res->body() = text + "\n";
        res->prepare_payload();
        // The connection ends whether or not the answer could be written. Until then the session
        // still counts as a handshake, and the deadline set in start() bounds how long a client
        // can draw this out.
        http::async_write(
            ws_.next_layer(), *res,
            [self = self(), res](const beast::error_code&, size_t) { self->endConnection(); });
    }

    void onAccepted(const beast::error_code& ec) {
        if (ec) {
            log::info("client %s: websocket upgrade failed: %s", peer_, reasonText(ec));
            return endConnection();
        }
        accepted_ = true;
        // From now on the handshake time-out is the close handshake's.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = kCloseTime;
        t.idle_timeout = kIdle;
        // The pings draw a pong from a client that is alive but has nothing to say, so kIdle ends
        // only connections whose other side no longer responds.
        t.keep_alive_pings = true;
        ws_.set_option(t);
        if (close_pending_) return doClose();
        readMessage();
    }

    // Requests -----------------------------------------------------------------------------
    // A read is kept pending while a request is served (so that a client that goes is noticed
    // even while a device write is stuck); one request waits at most, and none is read while
    // the client leaves its answers unread.

    bool queueFull() const {
        // Tested before a read is started, not before a message is queued. What is already under
        // way may therefore still pass a bound, for instance the answer to the request being
        // served.
        return outbox_.size() >= kMaxQueued || outbox_bytes_ >= kMaxQueuedBytes;
    }

    void readMessage() {
        // May be called at any moment: it does nothing unless a read is both allowed and wanted.
        // The reading_ flag matters most, as a websocket stream takes one read at a time. Whatever
        // lifts one of these conditions has to call this again, as answer() and onSent() do.
        if (reading_ || ended_ || close_pending_ || !accepted_) return;
        if (inbox_ || queueFull()) return;
        reading_ = true;
        ws_.async_read(
            buffer_, [self = self()](const beast::error_code& ec, size_t) { self->onMessage(ec); });
    }

    void onMessage(const beast::error_code& ec) {
        reading_ = false;
        if (ec) {
            if (ec == websocket::error::closed) {
                log::info("client %s closed the connection", peer_);
            } else if (ec == websocket::error::message_too_big) {
                log::warning("client %s: message larger than %zu bytes; disconnected", peer_,
                             server_.options().max_message);
            } else if (ec != asio::error::operation_aborted) {
                // An aborted read was cancelled from this side, so it is not logged as a lost
                // connection.
                log::info("client %s: connection lost: %s", peer_, reasonText(ec));
            }
            return endConnection();
        }
        // The text is copied out and the buffer's memory given back, so that one large message
        // does not weigh on the session for the rest of its life.
        inbox_ = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        buffer_.shrink_to_fit();
        // First serve, then read. If no request is being served, this empties inbox_ and the next
        // read can start; otherwise the message stays in inbox_ and readMessage holds back until
        // answer() has taken it.
        serveNext();
        readMessage();
    }

    void serveNext() {
        if (serving_ || !inbox_ || ended_ || close_pending_) return;
        serving_ = true;
        // inbox_ is emptied before the request is handled, because many requests are answered
        // within handle(), and answer() calls serveNext again. Were the old text still there, it
        // would be served twice.
        const std::string text = std::move(*inbox_);
        inbox_.reset();
        handle(text);
    }

    void handle(const std::string& text) {
        const BridgeRequest request = parseBridgeRequest(text);
        // The action is null here if none could be read, and the response then carries null as
        // well.
        if (!request.error.empty()) return answer(request.action, false, request.error);
        const std::string action = request.action.get<std::string>();
        const Json& params = request.params;
        if (action == "open") return open(params);
        if (action == "write") return write(params);
        if (action == "close") return close(params);
        if (action == "info") return info();
        answer(cutText(action, kEchoedBytes), false, "unknown action");
    }

    // Sends the response and goes on with the next request.
    void answer(const Json& action, bool done, const std::string& error = "",
                const std::optional<OrderedJson>& info = std::nullopt) {
        // Each request must end in exactly one call of this method. Without it serving_ stays set
        // and the client's later requests are never served; a second call would let the next
        // request start too early. Requests that finish later, such as write and a delayed info,
        // call it from their callbacks.
        OrderedJson r;
        r["response"] = action;
        r["done"] = done;
        if (!error.empty()) r["error"] = error;
        if (info) r["info"] = *info;
        send(bridgeJsonText(r));
        serving_ = false;
        serveNext();
        readMessage();
    }

    void open(const Json& params) {
        std::string why;
        const std::optional<OpenParams> request = parseOpenParams(params, why);
        if (!request) return answer("open", false, why);
        const std::string& device = request->device;
        const bool force = request->force;
        const bool nine_bit = request->nine_bit;
        // Compares names only, which is enough to refuse what is not offered. What the name leads
        // to is examined in openServed, right before the device is used.
        if (!server_.served(device)) {
            log::warning("client %s: refused device %s: not an enumerated or --allow'ed device",
                         peer_, printable(device));
            return answer("open", false, "device not served");
        }
        const std::string key = deviceKey(device);
        // Keys are compared, not names, so the same device under another name counts as a
        // reopening and not as a second device.
        if (serial_ && key != device_key_)
            return answer("open", false, "this connection has " + device_ + " open");
        // The old port goes before the new one is tried. If a later step fails, the client is left
        // without the device and has to open it again.
        if (serial_) closeDevice("reopened");
        if (auto other = server_.holder(key); other && other.get() != this) {
            if (!force) {
                log::warning("client %s: device %s is in use by client %s", peer_, device,
                             other->peer());
                return answer("open", false, "device in use by another client");
            }
            log::warning("client %s takes device %s over from client %s", peer_, device,
                         other->peer());
            // The other session gives up its port within this call, while its websocket closes in
            // the background. The open that follows does not have to wait for that.
            other->shutdown(websocket::close_code::policy_error, "device taken over");
        }
        const OpenedDevice opened = server_.openServed(device);
        // There are three outcomes. A device that is not served gets a general answer, with the
        // reason only in the log. One that is served but could not be opened has its reason passed
        // on. Otherwise a descriptor comes back.
        if (!opened.served) {
            log::warning("client %s: refused device %s: %s", peer_, device, opened.reason);
            return answer("open", false, "device not served");
        }
        if (opened.fd < 0) {
            log::error("client %s: cannot open %s: %s", peer_, device, opened.reason);
            return answer("open", false, opened.reason);
        }
        auto port = std::make_unique<asio::serial_port>(io_);
        // Set up in a local variable first: serial_, the names and the holder entry change only
        // after success, so a failure leaves no half-open device behind.
        if (auto failure = openSerialLine(*port, opened.fd, {request->baudrate, nine_bit, true})) {
            log::error("client %s: cannot open %s: %s", peer_, device, failure->reason);
            return answer("open", false, failure->reason);
        }
        serial_ = std::move(port);
        device_ = device;
        device_key_ = key;
        baudrate_ = request->baudrate;
        ++generation_;
        server_.hold(key, shared_from_this());
        log::info("client %s opened %s at %d bit/s%s", peer_, device, request->baudrate,
                  nine_bit ? " (9-bit)" : "");
        // A read completes in a later callback, never inside this call, so the answer to "open" is
        // still queued ahead of the first data from the device.
        readDevice();
        answer("open", true);
    }

    void write(const Json& params) {
        if (!holds(params)) return answer("write", false, "device not open");
        std::string why;
        std::optional<Bytes> bytes = parseWriteBuff(params, why);
        if (!bytes) return answer("write", false, why);
        // async_write does not copy its bytes, so they live in a member. The next request waits
        // until onWritten has answered, which keeps a second write from replacing them.
        tx_ = std::move(*bytes);
        write_timed_out_ = false;
        // Eleven bits a byte on the line: start, eight data bits, parity, stop.
        const auto line_time = std::chrono::microseconds(
            static_cast<int64_t>(tx_.size()) * 11 * 1000000 / std::max<uint32_t>(baudrate_, 1));
        // 1000 bytes at 9600 bit/s need 1000 * 11 / 9600, about 1.15 s, so the write has about
        // 3.15 s in all. A fixed limit would fail long writes on slow lines.
        write_timer_.expires_after(kWriteGrace + line_time);
        write_timer_.async_wait([self = self(), gen = generation_](const beast::error_code& ec) {
            if (ec || gen != self->generation_ || !self->serial_) return;
            log::error("client %s: write to %s did not complete in time", self->peer_,
                       self->device_);
            // Set before the device is closed. Closing aborts the write, and onWritten then finds
            // the flag and reports the time-out instead of a closed device. Nothing is answered
            // from here, or the request would be answered twice.
            self->write_timed_out_ = true;
            self->closeDevice("write timed out");
        });
        asio::async_write(*serial_, asio::buffer(tx_),
                          [self = self(), gen = generation_](const beast::error_code& ec, size_t) {
                              self->onWritten(gen, ec);
                          });
    }

    void onWritten(uint64_t gen, const beast::error_code& ec) {
        write_timer_.cancel();
        if (write_timed_out_) {
            write_timed_out_ = false;
            return answer("write", false, "write timed out");
        }
        // A write that ended without an error still fails if its device was closed in the
        // meantime. An aborted write means that this side closed the port, and closeDevice has
        // already logged why.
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
        // Asked at 0 ms and again at 50 ms, the second list is made at 200 ms. serving_ stays set
        // during the wait, which is what holds back the requests behind it.
        const auto now = Clock::now();
        if (now < next_info_) {
            // Asked again too soon: the answer waits, and so do the requests behind it.
            info_timer_.expires_at(next_info_);
            return info_timer_.async_wait([self = self()](const beast::error_code& ec) {
                // Ending the connection cancels the timer, but a wait that had already run out
                // arrives without an error; ended_ catches that one.
                if (ec || self->ended_) return;
                self->info();
            });
        }
        next_info_ = now + kInfoInterval;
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
        // The name must be the very text that was given to "open". Another link to the same
        // device, which open() would recognise, does not count here.
        return serial_ && params.contains("device") && params["device"].is_string() &&
               params["device"].get<std::string>() == device_;
    }

    // Device -------------------------------------------------------------------------------

    void closeDevice(const std::string& why) {
        // Several paths lead here, some of them one after the other, such as a time-out followed
        // by the end of the connection. A second call has no effect.
        if (!serial_) return;
        closeSerialLine(*serial_);
        serial_.reset();
        ++generation_;
        // The aborted read still calls back, but onDeviceRead drops it by its old generation and
        // leaves this flag alone. If it stayed set, the next device opened would never be read.
        device_reading_ = false;
        read_paused_ = false;
        server_.release(device_key_, this);
        log::info("client %s: device %s closed (%s)", peer_, device_, why);
    }

    void readDevice() {
        if (!serial_ || device_reading_) return;
        // Instead of a pending read there is now only read_paused_, by which onSent knows that it
        // must start reading again once the queue has drained.
        if (queueFull()) {
            read_paused_ = true;
            return;
        }
        device_reading_ = true;
        serial_->async_read_some(asio::buffer(rx_), [self = self(), gen = generation_](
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
        // The bytes go out as a list of numbers, the form "write" takes: 0x01 0xFF becomes
        // [1,255]. They are copied here, before readDevice fills rx_ again.
        data["params"]["buff"] = std::vector<uint8_t>(rx_.begin(), rx_.begin() + n);
        send(bridgeJsonText(data));
        readDevice();
    }

    // Connection ---------------------------------------------------------------------------

    void send(std::string text) {
        // Once a close is due, answers and device data are dropped without a word, so callers need
        // not test for it.
        if (close_pending_ || ended_) return;
        outbox_bytes_ += text.size();
        outbox_.push_back(std::move(text));
        doWrite();
    }

    void doWrite() {
        // A websocket stream takes one message write at a time; the others wait in the outbox.
        // send() may add to it meanwhile, as push_back on a deque does not move the front element
        // being written.
        if (writing_ || outbox_.empty() || ended_) return;
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(outbox_.front()),
                        [self = self()](const beast::error_code& ec, size_t) { self->onSent(ec); });
    }

    void onSent(const beast::error_code& ec) {
        writing_ = false;
        outbox_bytes_ -= outbox_.front().size();
        outbox_.pop_front();
        if (ec) return endConnection();
        // A close asked for during this write starts now. Messages still in the outbox are not
        // sent.
        if (close_pending_) return doClose();
        // Both measures must be below half: fewer than 128 messages and less than 512 KiB.
        // Resuming right below the full mark would stop and start the reads with almost every
        // message.
        if (outbox_.size() < kMaxQueued / 2 && outbox_bytes_ < kMaxQueuedBytes / 2) {
            if (read_paused_) {
                read_paused_ = false;
                readDevice();
            }
            readMessage();
        }
        doWrite();
    }

    void doClose() {
        // The close handshake is started once only. However it turns out, by reply, error or
        // time-out, endConnection follows.
        if (closing_ || ended_) return;
        closing_ = true;
        ws_.async_close(close_reason_,
                        [self = self()](const beast::error_code&) { self->endConnection(); });
    }

    void endConnection() {
        // Failed reads, failed writes, time-outs, refusals and eviction all meet here, often
        // several for one connection. The first call does the work.
        if (ended_) return;
        ended_ = true;
        closeDevice("client gone");
        write_timer_.cancel();
        info_timer_.cancel();
        outbox_.clear();
        outbox_bytes_ = 0;
        inbox_.reset();
        beast::error_code ignored;
        tcpStream().socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcpStream().close();
        if (client_) log::info("client %s disconnected", peer_);
        // The server forgets the session and frees its place, but the object lives on until the
        // callbacks of its cancelled operations have run.
        server_.ended(*this);
    }

    Server& server_;
    websocket::stream<ByteStream> ws_;
    // Members are initialised in the order of declaration: ws_ must come before io_, which takes
    // its executor, and io_ before the timers built on it.
    asio::any_io_executor io_;
    beast::flat_buffer http_buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    beast::flat_buffer buffer_;
    // accepted_, close_pending_, closing_ and ended_ mark stages and are never set back: upgraded,
    // close wanted, close handshake started, over. writing_, reading_ and serving_ go up and down
    // with the one operation of their kind that may be under way.
    bool accepted_ = false, writing_ = false, close_pending_ = false, closing_ = false,
         ended_ = false, reading_ = false, serving_ = false;
    websocket::close_reason close_reason_{websocket::close_code::normal};
    std::deque<std::string> outbox_;
    // The summed size of the texts in outbox_, kept alongside so that queueFull need not walk the
    // queue.
    size_t outbox_bytes_ = 0;
    std::optional<std::string> inbox_;  // a request read while another is served

    std::unique_ptr<asio::serial_port> serial_;
    // The name as the client gave it, for answers and for holds(), and its resolved form, for the
    // table of holders. Both keep their values after a close; whether a device is open shows in
    // serial_ alone.
    std::string device_, device_key_;
    uint32_t baudrate_ = 0;
    // Raised at each open and each close; callbacks carry the value they started with. The first
    // open makes it 1, the close 2 and the next open 3, so a late callback with 1 is recognised as
    // stale although serial_ is set again.
    uint64_t generation_ = 0;
    bool device_reading_ = false, read_paused_ = false, write_timed_out_ = false;
    std::array<uint8_t, 4096> rx_{};
    std::vector<uint8_t> tx_;
    asio::steady_timer write_timer_, info_timer_;
    Clock::time_point next_info_{};
    const Clock::time_point deadline_;  // of the handshake
    const std::string peer_, source_;
    const uint64_t id_;
    bool client_ = false;  // authenticated and counted against --max-clients
};

// ---------------------------------------------------------------------------------------

Server::Server(asio::io_context& io, Options options)
    : options_(std::move(options)),
      acceptor_(io),
      accept_timer_(io),
      handshakes_(std::max(kHandshakesPerSource, options_.max_clients),
                  std::max(kHandshakesInAll, 2 * options_.max_clients)),
      refusal_timer_(io) {
    // A certificate or key that cannot be used, or a pair that does not match, throws out of the
    // constructor. The bridge then does not start at all, rather than fall back to plain
    // connections.
    if (!options_.tls_cert.empty()) {
        tls_.emplace(ssl::context::tls_server);
        tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
        beast::error_code ec;
        tls_->use_certificate_chain_file(options_.tls_cert, ec);
        if (ec)
            throw std::runtime_error("cannot use certificate " + options_.tls_cert + ": " +
                                     ec.message());
        tls_->use_private_key_file(options_.tls_key, ssl::context::pem, ec);
        if (ec)
            throw std::runtime_error("cannot use key " + options_.tls_key + ": " + ec.message());
        if (SSL_CTX_check_private_key(tls_->native_handle()) != 1)
            throw std::runtime_error("key " + options_.tls_key +
                                     " does not belong to certificate " + options_.tls_cert);
    }
    // Each --allow'ed name stands for the node it leads to now.
    for (const auto& name : options_.allow) {
        AllowedNode node;
        node.name = name;
        std::string why;
        const std::string resolved = platform::realPath(name, &why);
        const auto at = resolved.empty() ? std::nullopt : platform::nodeAt(resolved, why);
        if (!at) {
            log::warning("--allow %s: %s; it is not served", printable(name), why);
        } else if (!at->character) {
            log::warning("--allow %s: not a character device; it is not served", printable(name));
        } else {
            node.path = resolved;
            node.usable = true;
            node.node = *at;
        }
        // Unusable names are kept too: servedList still shows them, and openServed finds the entry
        // and refuses it with a reason.
        allowed_.push_back(node);
    }
}

Server::~Server() = default;

tcp::endpoint Server::listen() {
    // These calls throw on failure, so a bad address or a port in use reaches the caller. With
    // port 0 the system picks a free port, which is why the endpoint actually bound is returned.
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
            refused(log::Level::ERROR, "accept failed", "", "accept: %s", ec.message());
            // Without the pause, a lasting fault such as having no descriptors left would make
            // accept fail again at once and keep the loop spinning.
            accept_timer_.expires_after(kAcceptPause);
            return accept_timer_.async_wait([this](const beast::error_code& e) {
                if (!e && !shutting_down_) accept();
            });
        }
        admit(std::move(socket));
        accept();
    });
}

void Server::admit(tcp::socket socket) {
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    const std::string source = sourceOf(remote.address());
    const std::string peer = endpointText(remote);
    // Ids rise and are not reused. HandshakeLimit relies on this when it takes the lowest id for
    // the oldest handshake.
    const uint64_t id = ++last_id_;
    const auto admitted = handshakes_.begin(id, source);
    if (!admitted.admitted) {
        refused(log::Level::WARNING, "too many handshakes", source,
                "refused a connection from %s: %zu handshakes in progress from %s, %zu in all",
                peer, handshakes_.inProgress(source), source, handshakes_.inProgress());
        // Closed without any answer, as neither TLS nor HTTP has begun on this connection.
        socket.close(ec);
        return;
    }
    if (admitted.evicted) {
        const auto it = handshaking_.find(*admitted.evicted);
        if (it != handshaking_.end()) {
            // begin() has already taken this id off the count, so the second removal through
            // ended() finds nothing and does no harm. That call also erases the entry behind `it`,
            // which must not be used afterwards.
            if (auto s = it->second.lock()) s->evict();
        }
    }
    const auto session = std::make_shared<Session>(*this, id, source, peer, std::move(socket),
                                                   tls_ ? &*tls_ : nullptr);
    sessions_[session.get()] = session;
    handshaking_[id] = session;
    // Comes last because the session must be registered before it runs. After this function
    // returns, only the operations started here keep it alive.
    session->start();
}

void Server::flushRefusals(Clock::time_point now) {
    // The text is passed through "%s" so that a percent sign in it is not taken for a format.
    for (const auto& line : refusals_.flush(now))
        log::logf(static_cast<log::Level>(line.level), "%s", line.text);
}

void Server::armRefusalTimer() {
    const auto next = refusals_.nextFlush();
    // A maximal time means that nothing waits to be told. If the timer already stands at this time
    // it is left alone; setting it again cancels the earlier wait, whose callback then returns on
    // its error.
    if (shutting_down_ || next == Clock::time_point::max() || next == refusal_timer_at_) return;
    refusal_timer_at_ = next;
    refusal_timer_.expires_at(next);
    refusal_timer_.async_wait([this](const beast::error_code& ec) {
        if (ec) return;
        // Cleared before arming again, or an equal time would be mistaken for a wait still
        // pending.
        refusal_timer_at_ = {};
        flushRefusals(Clock::now());
        armRefusalTimer();
    });
}

bool Server::becomeClient(const Session& session) {
    // With 8 places the ninth client is refused here. It then stays counted as a handshake until
    // its refusal has been sent and the connection has ended.
    if (clients_.size() >= options_.max_clients) return false;
    clients_.insert(&session);
    handshakes_.end(session.id());
    handshaking_.erase(session.id());
    return true;
}

void Server::shutdown() {
    // Set first: the accept and timer callbacks cancelled below run later and look at it before
    // they start anything again.
    shutting_down_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    accept_timer_.cancel();
    // What the refusal log left out is told now; nothing more comes.
    flushRefusals(Clock::time_point::max());
    refusal_timer_.cancel();
    // A session that ends at once leaves the map: walk a copy.
    const auto sessions = sessions_;
    // The raw pointers in the copy may be stale by the time they are reached; they are not
    // followed, and lock() tells whether the session still exists.
    for (const auto& [ptr, weak] : sessions) {
        if (auto s = weak.lock()) s->shutdown(websocket::close_code::going_away, "bridge stopping");
    }
}

void Server::ended(const Session& session) {
    // Called for refused, evicted and served sessions alike. Whichever tables the session is not
    // in are left unchanged.
    sessions_.erase(&session);
    handshakes_.end(session.id());
    handshaking_.erase(session.id());
    clients_.erase(&session);
}

bool Server::idle() const {
    // A session leaves the map when it ends, so this turns true once all have ended; an expired
    // entry counts as gone.
    for (const auto& [ptr, weak] : sessions_)
        if (!weak.expired()) return false;
    return true;
}

std::vector<PortRecord> Server::servedList() const {
    std::vector<PortRecord> out = Port::portList();
    for (const auto& a : options_.allow) {
        // A name that is both enumerated and allowed appears once, with the details of the
        // enumeration.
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

OpenedDevice Server::openServed(const std::string& device) const {
    OpenedDevice out;
    std::string why;
    const std::string resolved = platform::realPath(device, &why);
    if (resolved.empty()) {
        out.reason = "it cannot be resolved: " + why;
        return out;
    }
    // An enumerated device, by its own name or by a link the system keeps to it (e.g.
    // /dev/serial/by-id/...): served as it is now.
    bool enumerated = false;
    // An allowed link that leads to an enumerated port also counts. It may lead to another
    // enumerated port after a replug and is still served, whereas other allowed names are held to
    // the node found at the start.
    for (const auto& r : Port::portList())
        enumerated = enumerated || r.name == device || deviceKey(r.name) == resolved;
    const AllowedNode* allowed = nullptr;
    for (const auto& a : allowed_)
        if (a.name == device) allowed = &a;
    if (!enumerated) {
        if (!allowed || !allowed->usable) {
            out.reason = "it was not a character device when the bridge started";
            return out;
        }
        const auto at = platform::nodeAt(resolved, why);
        if (!at) {
            out.reason = "it cannot be resolved: " + why;
            return out;
        }
        if (!at->character) {
            out.reason = "it now leads to " + printable(resolved) + ", not a character device";
            return out;
        }
        // Path and node are both compared: a link may have been pointed elsewhere, and the same
        // path may by now belong to a different device.
        if (resolved != allowed->path) {
            out.reason = "it now leads to " + printable(resolved) + ", not to " + allowed->path;
            return out;
        }
        if (!at->sameCharacterDevice(allowed->node)) {
            out.reason =
                "it is not the device it was when the bridge started (it went and came back); "
                "the bridge must be restarted to serve it again";
            return out;
        }
    }
    const int fd = platform::openDeviceNode(resolved, why);
    if (fd < 0) {
        // The device itself is acceptable and only the open failed, so the client may be told the
        // system's reason.
        out.served = true;
        out.reason = "open: " + why;
        return out;
    }
    // Looks at the node behind the descriptor and not at the path, which could have changed since
    // the tests above. `allowed` is followed only when the device is not enumerated, and in that
    // case a null one has already led to a return.
    const auto opened = platform::nodeOf(fd);
    const bool ok = opened && opened->character &&
                    (enumerated || opened->sameCharacterDevice(allowed->node));
    if (!ok) {
        platform::closeDescriptor(fd);
        out.reason = "it changed while it was being opened";
        return out;
    }
    // From here the descriptor belongs to the caller, who hands it to openSerialLine.
    out.served = true;
    // Locked for this bridge alone and set up when the session takes it (openSerialLine).
    out.fd = fd;
    return out;
}

std::shared_ptr<Session> Server::holder(const std::string& key) const {
    // An entry whose session no longer exists gives null, so the device counts as free.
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
    // Only the session's own entry or a dead one is removed; a device now held by somebody else
    // stays with that holder.
    if (!holder || holder.get() == session) holders_.erase(it);
}

bool Server::tokenMatches(const std::string& authorization) const {
    // "Bearer <token>": the scheme in any case, blanks around the token ignored.
    constexpr size_t kScheme = 6;
    if (authorization.size() <= kScheme ||
        !beast::iequals(beast::string_view(authorization.data(), kScheme), "Bearer") ||
        authorization[kScheme] != ' ')
        return false;
    // For "bearer   abc  " begin is 9 and end is 11, which leaves the three characters "abc". If
    // nothing but blanks follows the scheme, there is no token to compare.
    const size_t begin = authorization.find_first_not_of(' ', kScheme);
    if (begin == std::string::npos) return false;
    const size_t end = authorization.find_last_not_of(' ');
    // Digests of equal length, compared in constant time: neither the token nor its length
    // shows in the time an answer takes.
    const auto given = sha256(authorization.substr(begin, end + 1 - begin));
    const auto wanted = sha256(options_.token);
    return CRYPTO_memcmp(given.data(), wanted.data(), given.size()) == 0;
}

std::chrono::milliseconds Server::authBackoff(const std::string& source) const {
    return backoff_.remaining(source, Clock::now());
}

// The wait that failed() returns is not used here; the source meets it through authBackoff at its
// next attempt.
void Server::authFailed(const std::string& source) { backoff_.failed(source, Clock::now()); }

void Server::authSucceeded(const std::string& source) { backoff_.succeeded(source); }

}  // namespace ulx::bridge
