#include "common/ws_bridge.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <thread>

#include "common/logging.h"

namespace ulx {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Idle time after which the worker pings the bridge, and gives the connection up when even
// that brings nothing back (twice this).
constexpr auto kKeepAlive = std::chrono::seconds(20);
// A close handshake or an upgrade that takes longer than this is abandoned.
constexpr auto kHandshake = std::chrono::seconds(3);
// Name lookup and TCP connection, each.
constexpr auto kConnect = std::chrono::seconds(10);

// Negative times become zero, and the upper bound keeps the conversion from overflowing: 1e6
// seconds is 1e15 nanoseconds, which fits 64 bits easily.
std::chrono::steady_clock::duration toDuration(double seconds) {
    seconds = std::clamp(seconds, 0.0, 1e6);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

// Recurses through objects and arrays to put a space after each comma and colon, which dump() does
// not do on one line: {"a":[1,2]} comes out as {"a": [1, 2]}. Scalars and keys go through dump()
// with non-ASCII characters escaped and invalid UTF-8 replaced; with its default handler dump()
// would throw on such text. As a template it serves both the sorted and the insertion-ordered JSON
// type.
template <class J>
void writeJson(std::string& out, const J& v) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += J(it.key()).dump(-1, ' ', true, J::error_handler_t::replace);
            out += ": ";
            writeJson(out, it.value());
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            writeJson(out, item);
        }
        out += ']';
    } else {
        out += v.dump(-1, ' ', true, J::error_handler_t::replace);
    }
}

std::string jsonText(const Json& value) {
    std::string out;
    writeJson(out, value);
    return out;
}

// The empty string fails too, so text that passes can go to std::stoul without a throw for having
// no digits, and without a sign or blanks slipping through.
bool allDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string bridgeJsonText(const OrderedJson& value) {
    std::string out;
    writeJson(out, value);
    return out;
}

std::string bridgeRequestText(const std::string& action, const OrderedJson& params) {
    // The ordered type keeps "action" ahead of "params", and the parameters in the order given.
    // Action "a" with one parameter n = 1 gives {"action": "a", "params": {"n": 1}}.
    OrderedJson request;
    request["action"] = action;
    request["params"] = params;
    return bridgeJsonText(request);
}

BridgeMessage parseBridgeMessage(const std::string& text) {
    BridgeMessage out;
    Json message;
    try {
        message = Json::parse(text);
    } catch (const std::exception& e) {
        out.error = e.what();
        return out;
    }
    if (!message.is_object()) {
        out.error = "the message is not a JSON object";
        return out;
    }
    if (message.contains("response")) out.response = message;
    if (!message.contains("action")) return out;
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object() || !params->contains("buff")) {
        out.error = "a data message without \"params\"/\"buff\"";
        return out;
    }
    const Json& buff = params->at("buff");
    if (!buff.is_array()) {
        out.error = "\"buff\" is not a list";
        return out;
    }
    out.received.reserve(buff.size());
    for (const auto& v : buff) {
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 255) {
            out.error = "a value in \"buff\" is not a byte: " + v.dump();
            out.received.clear();
            return out;
        }
        out.received.push_back(static_cast<uint8_t>(v.get<int64_t>()));
    }
    return out;
}

BridgeAddress parseBridgeAddress(const std::string& text) {
    BridgeAddress a;
    std::string hostport = text;
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        hostport = text.substr(0, slash);
        a.target = text.substr(slash);
    }
    a.host_field = hostport;
    std::string port;
    if (!hostport.empty() && hostport[0] == '[') {
        const size_t close = hostport.find(']');
        if (close == std::string::npos) return a;
        a.host = hostport.substr(1, close - 1);
        const std::string rest = hostport.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return a;
            port = rest.substr(1);
            if (port.empty()) return a;
        }
    } else if (std::count(hostport.begin(), hostport.end(), ':') == 1) {
        const size_t colon = hostport.find(':');
        a.host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
        if (port.empty()) return a;
    } else {
        a.host = hostport;  // a name, an IPv4 address or a bare IPv6 address
    }
    if (!port.empty()) {
        if (!allDigits(port) || port.size() > 5 || std::stoul(port) == 0 ||
            std::stoul(port) > 65535) {
            return a;
        }
        a.port = port;
    }
    a.valid = !a.host.empty();
    return a;
}

// ---------------------------------------------------------------------------------------
// The worker: one thread running an event loop with the receive side (connect, then read
// message after message) and the send side (one request at a time, woken by the caller).

struct WsBridge::Worker {
    explicit Worker(WsBridge& o)
        : owner(o), addr(parseBridgeAddress(o.address_)), uri("ws://" + o.address_) {}

    WsBridge& owner;
    const BridgeAddress addr;
    const std::string uri;
    asio::io_context io;
    tcp::resolver resolver{io};
    websocket::stream<beast::tcp_stream> ws{io};
    beast::flat_buffer buffer;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    bool connected = false;
    bool receive_ended = false;
    bool sending = false;
    bool send_ended = false;
    std::string outgoing;
    std::thread thread;

    void start() {
        // Must exist before the thread starts, or io.run() could find no work and return at once.
        guard.emplace(io.get_executor());
        thread = std::thread([this] { run(); });
    }

    void kick() {
        asio::post(io, [this] { kickSend(); });
    }

    void run() {
        log::info("connecting to service:%s", uri);
        if (!addr.valid) {
            receiveFailed("not a bridge address: " + owner.address_);
        } else {
            resolver.async_resolve(
                addr.host, addr.port,
                [this](const beast::error_code& ec, const tcp::resolver::results_type& results) {
                    onResolve(ec, results);
                });
        }
        try {
            io.run();
        } catch (const std::exception& e) {
            log::error("_process_websock (%s, %s):%s", owner.device_, owner.address_, e.what());
        }
        owner.setUp(false);
        log::info("loop completed (%s, %s)", owner.device_, owner.address_);
    }

    // Receive side ------------------------------------------------------------------------

    void onResolve(const beast::error_code& ec, const tcp::resolver::results_type& results) {
        if (ec) return receiveError(ec);
        ws.next_layer().expires_after(kConnect);
        ws.next_layer().async_connect(
            results, [this](const beast::error_code& e, const tcp::endpoint&) { onConnect(e); });
    }

    void onConnect(const beast::error_code& ec) {
        if (ec) return receiveError(ec);
        beast::error_code ignored;
        ws.next_layer().socket().set_option(tcp::no_delay(true), ignored);
        ws.next_layer().expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = kHandshake;
        t.idle_timeout = kKeepAlive * 2;
        t.keep_alive_pings = true;
        ws.set_option(t);
        ws.read_message_max(kMaxMessage);
        ws.async_handshake(addr.host_field, addr.target,
                           [this](const beast::error_code& e) { onHandshake(e); });
    }

    void onHandshake(const beast::error_code& ec) {
        if (ec) return receiveError(ec);
        connected = true;
        // Logged first: a caller waiting for the connection logs its request the moment it
        // is up.
        log::info("connected to websocket service:%s", uri);
        owner.setUp(true);
        kickSend();
        read();
    }

    void read() {
        ws.async_read(buffer, [this](const beast::error_code& ec, size_t) { onRead(ec); });
    }

    void onRead(const beast::error_code& ec) {
        if (ec == websocket::error::closed) return receiveEnded();  // closed by either side
        if (ec) return receiveError(ec);
        const std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        try {
            onMessage(text);
        } catch (const std::exception& e) {
            return receiveFailed(e.what());
        }
        read();
    }

    void onMessage(const std::string& text) {
        BridgeMessage message = parseBridgeMessage(text);
        if (message.response) {
            {
                std::lock_guard<std::mutex> lock(owner.responses_mutex_);
                owner.responses_.push_back(std::move(*message.response));
            }
            owner.responses_cv_.notify_all();
        }
        if (!message.error.empty()) throw std::runtime_error(message.error);
        if (!message.received.empty()) {
            {
                std::lock_guard<std::mutex> lock(owner.received_mutex_);
                owner.received_.insert(owner.received_.end(), message.received.begin(),
                                       message.received.end());
            }
            owner.received_cv_.notify_all();
        }
    }

    void receiveError(const beast::error_code& ec) {
        if (ec == asio::error::operation_aborted && owner.stop_.load()) {
            // The port was closed while this side was still connecting, or after it had
            // stopped the send side.
            if (connected) return receiveEnded();
            return receiveFailed("the connection attempt was given up");
        }
        receiveFailed(ec.message());
    }

    void receiveFailed(const std::string& why) {
        log::error("_process_websock (%s, %s):%s", owner.device_, owner.address_, why);
        receiveEnded();
    }

    void receiveEnded() {
        receive_ended = true;
        owner.setUp(false);
        // A write still under way finishes (or fails) on its own first.
        if (!sending) closeSocket();
        finishIfDone();
    }

    // Once both sides have ended nothing of the connection is wanted any more, not even the
    // keep-alive timer that may still be pending.
    void finishIfDone() {
        // Either side may end last, so both receiveEnded() and endSend() come through here, and
        // the later one stops the loop.
        if (!receive_ended || !send_ended) return;
        closeSocket();
        io.stop();
    }

    void closeSocket() {
        beast::error_code ignored;
        resolver.cancel();
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    // Send side ---------------------------------------------------------------------------

    void kickSend() {
        if (sending) return;
        if (send_ended) {
            // Nothing more will be sent: when the port is closing, the connection goes too.
            if (owner.stop_.load() && !receive_ended) closeSocket();
            return;
        }
        if (owner.up_.load()) {
            if (auto request = owner.popRequest()) {
                log::info("SOCK.SEND(%s, %s):%s", owner.device_, owner.address_, request->shown);
                outgoing = std::move(request->text);
                sending = true;
                ws.text(true);
                ws.async_write(asio::buffer(outgoing),
                               [this](const beast::error_code& ec, size_t) { onSent(ec); });
                return;
            }
            if (owner.stop_.load()) closeAndEnd();
            return;
        }
        if (owner.stop_.load()) {
            if (!receive_ended) closeSocket();  // a connection attempt still under way
            endSend();
        }
    }

    void onSent(const beast::error_code& ec) {
        sending = false;
        // receiveEnded() left the socket open for the write that has just finished, so closing it
        // falls to this side.
        if (receive_ended) closeSocket();
        if (ec) {
            log::error("_translateRequests (%s, %s):%s", owner.device_, owner.address_,
                       ec.message());
            endSend();
            if (owner.stop_.load() && !receive_ended) closeSocket();
            return;
        }
        if (owner.up_.load() && owner.stop_.load()) return closeAndEnd();
        kickSend();
    }

    void closeAndEnd() {
        log::info("SOCK.CLOSE(%s, %s)", owner.device_, owner.address_);
        owner.setUp(false);
        ws.async_close(websocket::close_code::normal,
                       [this](const beast::error_code&) { closeSocket(); });
        endSend();
    }

    void endSend() {
        send_ended = true;
        log::info("Translate requests stopped!");
        // Without the guard the loop runs on just for operations still pending, such as the read
        // or the close handshake.
        guard.reset();
        finishIfDone();
    }
};

// ---------------------------------------------------------------------------------------

WsBridge::WsBridge(std::string device, std::string address)
    : device_(std::move(device)), address_(std::move(address)) {}

WsBridge::~WsBridge() { stopWorker(); }

void WsBridge::startWorker() {
    if (worker_) return;
    stop_ = false;
    worker_ = std::make_unique<Worker>(*this);
    log::info("Started thread for (%s %s)", device_, address_);
    worker_->start();
}

void WsBridge::stopWorker() {
    if (!worker_) return;
    stop_ = true;
    worker_->kick();
    if (worker_->thread.joinable()) worker_->thread.join();
    worker_.reset();
}

void WsBridge::setUp(bool up) {
    {
        std::lock_guard<std::mutex> lock(up_mutex_);
        up_ = up;
    }
    up_cv_.notify_all();
}

std::optional<WsBridge::Pending> WsBridge::popRequest() {
    std::lock_guard<std::mutex> lock(requests_mutex_);
    if (requests_.empty()) return std::nullopt;
    Pending p = std::move(requests_.front());
    requests_.pop_front();
    return p;
}

BridgeOutcome WsBridge::request(const std::string& text, const std::string& shown,
                                double response_timeout) {
    {
        std::unique_lock<std::mutex> lock(up_mutex_);
        if (!up_cv_.wait_for(lock, toDuration(kSocketWait), [this] { return up_.load(); }))
            return {};
    }
    try {
        {
            std::lock_guard<std::mutex> lock(responses_mutex_);
            responses_.clear();
        }
        log::info("sending request:%s", shown);
        {
            std::lock_guard<std::mutex> lock(requests_mutex_);
            requests_.push_back({text, shown});
        }
        if (worker_) worker_->kick();
        Json response;
        {
            std::unique_lock<std::mutex> lock(responses_mutex_);
            if (!responses_cv_.wait_for(lock, toDuration(response_timeout),
                                        [this] { return !responses_.empty(); })) {
                lock.unlock();
                log::error("NO response for request:%s (Timeout:%3.2f)", shown, response_timeout);
                return {};
            }
            response = std::move(responses_.front());
            responses_.pop_front();
        }
        const auto done = response.find("done");
        if (done == response.end()) throw std::runtime_error("the response has no \"done\"");
        if (!done->is_boolean()) throw std::runtime_error("\"done\" is neither true nor false");
        const bool ok = done->get<bool>();
        return {ok, std::move(response)};
    } catch (const std::exception& e) {
        log::error("Port.__send_ws_request (%s, %s)  exception:%s", device_, address_, e.what());
        return {};
    }
}

size_t WsBridge::receivedSize() const {
    std::lock_guard<std::mutex> lock(received_mutex_);
    return received_.size();
}

std::optional<Bytes> WsBridge::takeReceived(size_t n, size_t max, double timeout) {
    std::unique_lock<std::mutex> lock(received_mutex_);
    if (!received_cv_.wait_for(lock, toDuration(timeout), [&] { return received_.size() >= n; })) {
        return std::nullopt;
    }
    const size_t k = std::min(std::max(n, max), received_.size());
    Bytes out(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(k));
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(k));
    return out;
}

// ---------------------------------------------------------------------------------------
// Host info: its own short connection, bounded in time.

std::optional<Json> WsBridge::hostInfo(const std::string& address) {
    const BridgeAddress addr = parseBridgeAddress(address);
    if (!addr.valid) return std::nullopt;
    try {
        asio::io_context io;
        tcp::resolver resolver(io);
        websocket::stream<beast::tcp_stream> ws(io);
        beast::flat_buffer buffer;
        const std::string request = "{\"action\": \"info\"}";
        std::optional<Json> result;

        auto onRead = [&](const beast::error_code& ec, size_t) {
            if (ec) return;
            const Json message = Json::parse(beast::buffers_to_string(buffer.data()));
            if (!message.is_object() || !message.contains("info")) return;
            ws.async_close(websocket::close_code::normal, [](const beast::error_code&) {});
            log::info("Port metadata for host:%s MD:%s", address, jsonText(message));
            result = message.at("info");
        };
        auto onWritten = [&](const beast::error_code& ec, size_t) {
            if (ec) return;
            ws.async_read(buffer, onRead);
        };
        auto onHandshake = [&](const beast::error_code& ec) {
            if (ec) return;
            ws.text(true);
            ws.async_write(asio::buffer(request), onWritten);
        };
        auto onConnect = [&](const beast::error_code& ec, const tcp::endpoint&) {
            if (ec) return;
            beast::error_code ignored;
            ws.next_layer().socket().set_option(tcp::no_delay(true), ignored);
            ws.next_layer().expires_never();
            ws.read_message_max(kMaxMessage);
            ws.async_handshake(addr.host_field, addr.target, onHandshake);
        };
        resolver.async_resolve(
            addr.host, addr.port,
            [&](const beast::error_code& ec, const tcp::resolver::results_type& results) {
                if (ec) return;
                ws.next_layer().async_connect(results, onConnect);
            });
        io.run_for(toDuration(2 * kInfoTimeout));
        if (!io.stopped()) {
            // Out of time: abandon what is under way and let it unwind.
            beast::error_code ignored;
            resolver.cancel();
            beast::get_lowest_layer(ws).socket().close(ignored);
            io.restart();
            io.run_for(std::chrono::seconds(1));
        }
        return result;
    } catch (const std::exception& e) {
        log::info("Port metadata for host:%s failed:%s", address, e.what());
        return std::nullopt;
    }
}

}  // namespace ulx
