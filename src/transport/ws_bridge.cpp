#include "transport/ws_bridge.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <fstream>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/bounded_json.h"
#include "console/logging.h"
#include "console/ulx_aux.h"
#include "platform/files.h"
#include "platform/network_errors.h"
#include "transport/byte_stream.h"

namespace ulx {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Idle time after which the worker pings the bridge, and gives the connection up when even
// that brings nothing back (twice this). The worker keeps this time itself: the websocket
// layer's own idle timer would be set anew for every message that comes.
std::atomic<double> keep_alive_s{WsBridge::kKeepAlive};
// A close handshake, a TLS handshake or an upgrade that takes longer than this is abandoned.
constexpr auto kHandshake = std::chrono::seconds(3);
// Name lookup and TCP connection, each.
constexpr auto kConnect = std::chrono::seconds(10);

std::chrono::steady_clock::duration toDuration(double seconds) {
    seconds = std::clamp(seconds, 0.0, 1e6);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

// The longest the connection goes without the worker looking at the idle time (while the
// caller waits, and while it is away).
std::chrono::steady_clock::duration idleCheck() {
    return std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1),
                                                         toDuration(keep_alive_s.load() / 4));
}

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

bool allDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A bridge message as a tree, or why not; nesting beyond the protocol's is refused before
// anything is built.
std::optional<Json> parseBounded(const std::string& text, std::string& why) {
    return parseBoundedJson(text, WsBridge::kMaxDepth, &why);
}

// ---------------------------------------------------------------------------------------
// Credentials of this process's bridge connections.

struct Credentials {
    std::mutex mutex;
    std::string token;
    std::string ca_file;
    std::shared_ptr<ssl::context> tls;  // made on first use
};
Credentials& credentials() {
    static Credentials c;
    return c;
}

// A trust file of a few authorities is a few KiB; a system bundle is some hundreds.
constexpr size_t kMaxCaFile = 4 << 20;

// A client context: TLS 1.2 or later, the peer's certificate verified against the given PEM
// file or the system's trust store.
std::shared_ptr<ssl::context> makeTlsContext(const std::string& ca_file, std::string& why) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(ssl::verify_peer);
    if (ca_file.empty()) {
        platform::trustSystemRoots(ctx->native_handle());
        return ctx;
    }
    // Read here, not by OpenSSL from the name: only a regular file, so that a FIFO cannot hold
    // the run.
    const platform::RegularFile pem = platform::readRegularFile(ca_file, kMaxCaFile);
    if (!pem.data) {
        why = fmt::format("cannot read the certificate file {}: {}", printableText(ca_file),
                          platform::fileFaultText(pem));
        return nullptr;
    }
    ERR_clear_error();
    beast::error_code ec;
    ctx->add_certificate_authority(asio::buffer(*pem.data), ec);
    ERR_clear_error();
    if (ec) {
        why = fmt::format("cannot read the certificate file {}: {}", printableText(ca_file),
                          ec.message());
        return nullptr;
    }
    return ctx;
}

std::shared_ptr<ssl::context> tlsContext(std::string& why) {
    Credentials& c = credentials();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.tls) c.tls = makeTlsContext(c.ca_file, why);
    return c.tls;
}

std::string bearerToken() {
    Credentials& c = credentials();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.token;
}

// ---------------------------------------------------------------------------------------
// A name lookup on a thread of its own, so that nobody ever waits for it: a numeric address
// needs none, and a lookup given up (by a deadline or a Close) ends without being waited for,
// its result discarded.

class Lookup {
  public:
    using Done = std::function<void(const beast::error_code&, std::vector<tcp::endpoint>)>;
    ~Lookup() { abandon(); }

    void start(asio::io_context& io, const std::string& host, const std::string& port, Done done) {
        beast::error_code ec;
        const auto ip = asio::ip::make_address(host, ec);
        if (!ec) {
            const tcp::endpoint endpoint(ip, static_cast<uint16_t>(std::stoul(port)));
            asio::post(io, [done, endpoint] { done({}, {endpoint}); });
            return;
        }
        std::thread([shared = shared_, &io, host, port, done] {
            asio::io_context own;
            tcp::resolver resolver(own);
            beast::error_code e;
            const auto results = resolver.resolve(host, port, e);
            std::vector<tcp::endpoint> endpoints;
            for (const auto& r : results) endpoints.push_back(r.endpoint());
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->abandoned) return;
            asio::post(io, [done, e, endpoints] { done(e, endpoints); });
        }).detach();
    }

    // After this, no result reaches the event loop.
    void abandon() {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->abandoned = true;
    }

  private:
    struct Shared {
        std::mutex mutex;
        bool abandoned = false;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// ---------------------------------------------------------------------------------------
// One websocket connection to a bridge, plain or over TLS, for the worker and the host info
// query alike, over TLS when a context is given. Every step is asynchronous on the caller's
// event loop.

class Link {
  public:
    using Opened = std::function<void(const beast::error_code&, const std::string& why)>;
    using Step = std::function<void(const beast::error_code&)>;

    Link(asio::io_context& io, BridgeAddress addr, std::shared_ptr<ssl::context> tls,
         std::string token)
        : io_(io),
          addr_(std::move(addr)),
          tls_(std::move(tls)),
          token_(std::move(token)),
          lookup_timer_(io) {
        if (tls_)
            ws_.emplace(tcp::socket(io), *tls_);
        else
            ws_.emplace(tcp::socket(io));
    }
    ~Link() { lookup_.abandon(); }

    // Name lookup, TCP connection, TLS handshake (wss://) and websocket upgrade.
    void open(Opened done) {
        opened_ = std::move(done);
        looking_up_ = true;
        lookup_timer_.expires_after(kConnect);
        lookup_timer_.async_wait([this](const beast::error_code& ec) {
            if (ec || !looking_up_) return;
            looking_up_ = false;
            lookup_.abandon();
            fail(asio::error::timed_out,
                 "the name lookup of " + printableText(addr_.host) + " took too long");
        });
        lookup_.start(io_, addr_.host, addr_.port,
                      [this](const beast::error_code& ec, std::vector<tcp::endpoint> endpoints) {
                          if (!looking_up_) return;
                          looking_up_ = false;
                          lookup_timer_.cancel();
                          if (ec) return fail(ec, "");
                          onResolved(std::move(endpoints));
                      });
    }

    void read(beast::flat_buffer& buffer, Step done) {
        ws_->async_read(buffer, [done](const beast::error_code& ec, size_t) { done(ec); });
    }

    void write(const std::string& text, Step done) {
        ws_->text(true);
        ws_->async_write(asio::buffer(text),
                         [done](const beast::error_code& ec, size_t) { done(ec); });
    }

    void ping(Step done) {
        ws_->async_ping({}, [done](const beast::error_code& ec) { done(ec); });
    }

    // Called for every ping, pong and close frame that comes.
    void onControl(std::function<void()> heard) { heard_ = std::move(heard); }

    void close(std::function<void()> done) {
        ws_->async_close(websocket::close_code::normal,
                         [done](const beast::error_code&) { done(); });
    }

    // Closes the socket and gives up a name lookup under way (whose step then fails as
    // aborted).
    void abandon() {
        if (looking_up_) {
            looking_up_ = false;
            lookup_.abandon();
            lookup_timer_.cancel();
            asio::post(io_, [this] { fail(asio::error::operation_aborted, ""); });
        }
        beast::error_code ignored;
        ws_->next_layer().tcp().socket().close(ignored);
    }

  private:
    void fail(const beast::error_code& ec, const std::string& why) {
        if (opened_) std::exchange(opened_, nullptr)(ec, why);
    }

    void onResolved(std::vector<tcp::endpoint> endpoints) {
        endpoints_ = std::move(endpoints);
        ws_->next_layer().tcp().expires_after(kConnect);
        ws_->next_layer().tcp().async_connect(
            endpoints_, [this](const beast::error_code& ec, const tcp::endpoint&) {
                if (ec) return fail(ec, "");
                beast::error_code ignored;
                ws_->next_layer().tcp().socket().set_option(tcp::no_delay(true), ignored);
                if (tls_)
                    startTls();
                else
                    upgrade();
            });
    }

    void startTls() {
        SSL* ssl = ws_->next_layer().tlsHandle();
        beast::error_code ec;
        const bool numeric = (asio::ip::make_address(addr_.host, ec), !ec);
        // The certificate must name the host as it was given: its name, or its address.
        if (numeric) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), addr_.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, addr_.host.c_str());
            SSL_set1_host(ssl, addr_.host.c_str());
        }
        ws_->next_layer().tcp().expires_after(kHandshake);
        ws_->next_layer().asyncHandshake(ssl::stream_base::client,
                                         [this](const beast::error_code& e) {
                                             if (e) return fail(e, tlsFailure(e));
                                             upgrade();
                                         });
    }

    std::string tlsFailure(const beast::error_code& ec) {
        const long verify = SSL_get_verify_result(ws_->next_layer().tlsHandle());
        if (verify != X509_V_OK) {
            return fmt::format("the bridge's certificate did not verify: {}",
                               X509_verify_cert_error_string(verify));
        }
        return "the TLS handshake with the bridge failed: " + platform::errorWords(ec);
    }

    void upgrade() {
        ws_->next_layer().tcp().expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = kHandshake;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_->set_option(t);
        ws_->control_callback([this](websocket::frame_type, beast::string_view) {
            if (heard_) heard_();
        });
        ws_->read_message_max(WsBridge::kMaxMessage);
        if (!token_.empty()) {
            ws_->set_option(
                websocket::stream_base::decorator([token = token_](websocket::request_type& req) {
                    req.set(http::field::authorization, "Bearer " + token);
                }));
        }
        ws_->async_handshake(response_, addr_.host_field, addr_.target,
                             [this](const beast::error_code& ec) {
                                 if (ec == websocket::error::upgrade_declined)
                                     return fail(ec, refusal());
                                 if (ec) return fail(ec, upgradeFailure(ec));
                                 if (opened_) std::exchange(opened_, nullptr)({}, "");
                             });
    }

    // A bridge that speaks TLS ends a plain connection as soon as it has read the upgrade
    // request: the likely mistake is named.
    std::string upgradeFailure(const beast::error_code& ec) const {
        if (tls_ || !(ec == http::error::end_of_stream || ec == asio::error::eof ||
                      ec == asio::error::connection_reset))
            return "";
        return "the bridge ended the connection during the websocket upgrade (" +
               lowerFirst(ec.message()) + "); a bridge that serves TLS is reached with wss://";
    }

    std::string refusal() const {
        const unsigned status = response_.result_int();
        std::string text =
            fmt::format("the bridge refused the connection: HTTP {} {}", status,
                        printableText(std::string(response_.reason()).substr(0, 80)));
        if (status == 401) text += " (a missing or wrong token; see --bridge-token-file)";
        if (status == 429) {
            const auto retry = response_.find(http::field::retry_after);
            const std::string after =
                retry == response_.end() ? "" : printableText(std::string(retry->value()).substr(0, 8));
            text += " (failed tokens from this address; retry after " +
                    (after.empty() ? std::string("a while") : after + " s") + ")";
        }
        return text;
    }

    asio::io_context& io_;
    const BridgeAddress addr_;
    const std::shared_ptr<ssl::context> tls_;
    const std::string token_;
    std::optional<websocket::stream<ByteStream>> ws_;
    websocket::response_type response_;
    Lookup lookup_;
    asio::steady_timer lookup_timer_;
    bool looking_up_ = false;
    std::vector<tcp::endpoint> endpoints_;
    Opened opened_;
    std::function<void()> heard_;
};

std::unique_ptr<Link> makeLink(asio::io_context& io, const BridgeAddress& addr, std::string& why) {
    std::shared_ptr<ssl::context> tls;
    if (addr.tls && !(tls = tlsContext(why))) return nullptr;
    return std::make_unique<Link>(io, addr, std::move(tls), bearerToken());
}

}  // namespace

std::string bridgeJsonText(const OrderedJson& value) {
    std::string out;
    writeJson(out, value);
    return out;
}

std::string bridgeRequestText(const std::string& action, const OrderedJson& params) {
    OrderedJson request;
    request["action"] = action;
    request["params"] = params;
    return bridgeJsonText(request);
}

std::string bridgeWriteText(const std::string& device, const Bytes& data, size_t redact_offset,
                            size_t redact_len) {
    static constexpr std::string_view kHead = "{\"action\": \"write\", \"params\": {\"device\": ";
    static constexpr std::string_view kBuff = ", \"buff\": [";
    static constexpr std::string_view kTail = "]}}";
    // Written through a pointer into room for the longest text ("**" or 3 digits, and ", "
    // after each byte): this goes out for every write.
    std::string out(kHead.size() + device.size() + kBuff.size() + data.size() * 6 + kTail.size(),
                    '\0');
    char* p = out.data();
    auto put = [&p](std::string_view t) {
        std::memcpy(p, t.data(), t.size());
        p += t.size();
    };
    put(kHead);
    put(device);
    put(kBuff);
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0) {
            *p++ = ',';
            *p++ = ' ';
        }
        if (i >= redact_offset && i - redact_offset < redact_len) {
            put("\"**\"");
            continue;
        }
        const unsigned v = data[i];
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
    }
    put(kTail);
    out.resize(static_cast<size_t>(p - out.data()));
    return out;
}

std::string setBridgeCredentials(const std::string& token, const std::string& ca_file) {
    Credentials& c = credentials();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.token = token;
    c.ca_file = ca_file;
    c.tls.reset();
    if (ca_file.empty()) return "";
    std::string why;
    c.tls = makeTlsContext(ca_file, why);
    return why;
}

namespace {

// The two shapes the bridge sends for every exchange, read without building a tree first:
// {"response": <name>, "done": <true|false>} and {"action": <name>, "params": {"buff": [<bytes>]}},
// keys in any order. It reads plain names (printable ASCII, no escapes) and byte values only,
// never recurses, and gives up (false) on anything else, which the bounded parser then reads.
class CommonMessage {
  public:
    explicit CommonMessage(std::string_view text) : t_(text) {}

    bool read(BridgeMessage& out) {
        std::string_view response, action;
        bool have_response = false, have_done = false, done = false, have_params = false;
        Bytes bytes;
        if (!take('{')) return false;
        do {
            std::string_view key;
            if (!name(key) || !take(':')) return false;
            if (key == "response" && !have_response) {
                if (!name(response)) return false;
                have_response = true;
            } else if (key == "done" && !have_done) {
                if (word("true")) {
                    done = true;
                } else if (!word("false")) {
                    return false;
                }
                have_done = true;
            } else if (key == "action" && action.empty()) {
                if (!name(action) || action.empty()) return false;
            } else if (key == "params" && !have_params) {
                std::string_view inner;
                if (!take('{') || !name(inner) || inner != "buff" || !take(':') || !buff(bytes) ||
                    !take('}'))
                    return false;
                have_params = true;
            } else {
                return false;
            }
        } while (take(','));
        if (!take('}')) return false;
        space();
        if (at_ != t_.size()) return false;
        if (have_params && action.empty()) return false;
        if (!action.empty() && !have_params) return false;
        if (!have_response && action.empty()) return false;
        if (have_response) {
            Json record = Json::object();
            record["response"] = std::string(response);
            if (have_done) record["done"] = done;
            if (!action.empty()) {
                record["action"] = std::string(action);
                record["params"]["buff"] = bytes;
            }
            out.response = std::move(record);
        }
        out.received = std::move(bytes);
        return true;
    }

  private:
    void space() {
        while (at_ < t_.size() &&
               (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        space();
        if (at_ >= t_.size() || t_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool word(std::string_view w) {
        space();
        if (t_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    bool name(std::string_view& out) {
        if (!take('"')) return false;
        const size_t start = at_;
        while (at_ < t_.size() && t_[at_] != '"') {
            const auto c = static_cast<unsigned char>(t_[at_]);
            if (c < 0x20 || c >= 0x7F || c == '\\') return false;
            ++at_;
        }
        if (at_ >= t_.size()) return false;
        out = t_.substr(start, at_ - start);
        ++at_;
        return true;
    }
    // [v, v, ...] with each v a byte value written as JSON writes integers.
    bool buff(Bytes& out) {
        if (!take('[')) return false;
        // Room for every value the rest could hold (one digit and a comma each at least).
        out.reserve((t_.size() - at_) / 2 + 1);
        space();
        if (at_ < t_.size() && t_[at_] == ']') {
            ++at_;
            return true;
        }
        do {
            space();
            const size_t start = at_;
            unsigned v = 0;
            while (at_ < t_.size() && at_ - start < 4 && t_[at_] >= '0' && t_[at_] <= '9')
                v = v * 10 + static_cast<unsigned>(t_[at_++] - '0');
            const size_t digits = at_ - start;
            if (digits == 0 || digits > 3 || v > 255 || (digits > 1 && t_[start] == '0'))
                return false;
            if (at_ < t_.size() && (t_[at_] == '.' || t_[at_] == 'e' || t_[at_] == 'E'))
                return false;
            out.push_back(static_cast<uint8_t>(v));
        } while (take(','));
        return take(']');
    }

    std::string_view t_;
    size_t at_ = 0;
};

}  // namespace

BridgeMessage parseBridgeMessage(const std::string& text) {
    BridgeMessage out;
    if (text.size() <= WsBridge::kMaxMessage) {
        BridgeMessage common;
        if (CommonMessage(text).read(common)) return common;
    }
    std::optional<Json> parsed = parseBounded(text, out.error);
    if (!parsed) return out;
    const Json& message = *parsed;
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
            out.error = "a value in \"buff\" is not a byte: " + v.dump().substr(0, 40);
            out.received.clear();
            return out;
        }
        out.received.push_back(static_cast<uint8_t>(v.get<int64_t>()));
    }
    return out;
}

BridgeAddress parseBridgeAddress(const std::string& text) {
    BridgeAddress a;
    std::string rest = text;
    if (rest.rfind("wss://", 0) == 0) {
        a.tls = true;
        a.port = "443";
        rest = rest.substr(6);
    } else if (rest.rfind("ws://", 0) == 0) {
        rest = rest.substr(5);
    }
    std::string hostport = rest;
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        hostport = rest.substr(0, slash);
        a.target = rest.substr(slash);
    }
    a.host_field = hostport;
    std::string port;
    bool has_port = false;
    if (!hostport.empty() && hostport[0] == '[') {
        const size_t close = hostport.find(']');
        if (close == std::string::npos) {
            a.problem = "an IPv6 address without its closing \"]\"";
            return a;
        }
        a.host = hostport.substr(1, close - 1);
        const std::string after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                a.problem = "text after the IPv6 address's \"]\"";
                return a;
            }
            port = after.substr(1);
            has_port = true;
        }
    } else if (std::count(hostport.begin(), hostport.end(), ':') == 1) {
        const size_t colon = hostport.find(':');
        a.host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
        has_port = true;
    } else {
        a.host = hostport;  // a name, an IPv4 address or a bare IPv6 address
    }
    if (a.host.empty()) {
        a.problem = "no host";
        return a;
    }
    if (has_port) {
        if (!allDigits(port) || port.size() > 5 || std::stoul(port) == 0 ||
            std::stoul(port) > 65535) {
            a.problem = "the port must be a number from 1 to 65535";
            return a;
        }
        a.port = port;
    }
    a.valid = true;
    return a;
}

std::string bridgeUri(const std::string& address) {
    if (address.rfind("ws://", 0) == 0 || address.rfind("wss://", 0) == 0) return address;
    return "ws://" + address;
}

// ---------------------------------------------------------------------------------------
// The worker: an event loop with the receive side (connect, then read message after message)
// and the send side (one request at a time, started by the caller). Whoever holds the
// owner's loop_mutex_ serves the loop. Answers come in the order of the requests; the worker
// pairs each with the oldest request still owed one.

struct WsBridge::Worker {
    explicit Worker(WsBridge& o)
        : owner(o), addr(parseBridgeAddress(o.address_)), uri(bridgeUri(o.address_)) {}

    WsBridge& owner;
    const BridgeAddress addr;
    const std::string uri;
    asio::io_context io;
    std::unique_ptr<Link> link;  // destroyed before the event loop
    beast::flat_buffer buffer;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    bool connected = false;
    bool receive_ended = false;
    bool sending = false;
    bool send_ended = false;
    std::string outgoing;
    struct Sent {
        uint64_t id;
        std::string action;
    };
    std::deque<Sent> owed;  // requests sent and not answered yet, oldest first
    size_t unsolicited = 0;
    bool finished = false;  // the loop is over
    // When the bridge was last heard from and last pinged, and whether a ping is under way.
    std::chrono::steady_clock::time_point heard;
    std::chrono::steady_clock::time_point pinged;
    bool pinging = false;

    void start() {
        guard.emplace(io.get_executor());
        log::info("connecting to service:%s", uri);
        std::string why = "not a bridge address: " + owner.address_;
        if (addr.valid) link = makeLink(io, addr, why);
        if (!link) {
            receiveFailed(why);
        } else {
            link->open([this](const beast::error_code& ec, const std::string& w) {
                if (ec) return receiveError(ec, w);
                onOpened();
            });
        }
    }

    // Runs at most one handler, waiting for one until the deadline (none: only what is ready).
    void serve(std::optional<std::chrono::steady_clock::time_point> deadline) {
        if (finished) return;
        try {
            const auto now = std::chrono::steady_clock::now();
            keepAlive(now);
            if (deadline) {
                io.run_one_until(std::min(*deadline, now + idleCheck()));
            } else {
                io.poll();
            }
        } catch (const std::exception& e) {
            log::error("_process_websock (%s, %s):%s", owner.device_, owner.address_, e.what());
            io.stop();
        }
        if (!io.stopped()) return;
        finished = true;
        owner.connectionEnded();
        log::info("loop completed (%s, %s)", owner.device_, owner.address_);
    }

    // Receive side ------------------------------------------------------------------------

    // A bridge quiet for kKeepAlive is pinged; one quiet for twice that is given up, as a
    // connection that timed out.
    void keepAlive(std::chrono::steady_clock::time_point now) {
        if (!connected || receive_ended) return;
        const auto keep_alive = toDuration(keep_alive_s.load());
        const auto quiet = now - heard;
        if (quiet >= keep_alive * 2) {
            receiveError(beast::error::timeout, "");
            closeSocket();
            return;
        }
        if (quiet >= keep_alive && now - pinged >= keep_alive && !pinging) {
            pinging = true;
            pinged = now;
            link->ping([this](const beast::error_code&) { pinging = false; });
        }
    }

    void onOpened() {
        connected = true;
        heard = std::chrono::steady_clock::now();
        link->onControl([this] { heard = std::chrono::steady_clock::now(); });
        // Logged first: a caller waiting for the connection logs its request the moment it
        // is up.
        log::info("connected to websocket service:%s", uri);
        owner.setUp();
        kickSend();
        read();
    }

    void read() {
        link->read(buffer, [this](const beast::error_code& ec) { onRead(ec); });
    }

    void onRead(const beast::error_code& ec) {
        if (receive_ended) return;  // given up already (the bridge went quiet)
        heard = std::chrono::steady_clock::now();
        if (ec == websocket::error::closed) return receiveEnded();  // closed by either side
        if (ec == websocket::error::message_too_big) {
            return receiveFailed(
                fmt::format("a message larger than {} bytes", WsBridge::kMaxMessage));
        }
        // Any other fault of the websocket layer is the bridge's, and ends the connection now.
        if (ec.category() == beast::error_code(websocket::error::closed).category())
            return receiveFailed("the bridge broke the websocket protocol: " +
                                 lowerFirst(ec.message()));
        if (ec) return receiveError(ec, "");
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
        if (message.response) answer(std::move(*message.response));
        if (!message.error.empty()) throw std::runtime_error(message.error);
        if (!message.received.empty()) {
            if (owner.received_.size() + message.received.size() > WsBridge::kMaxReceived) {
                throw std::runtime_error(fmt::format("more than {} received bytes wait unread",
                                                     WsBridge::kMaxReceived));
            }
            owner.received_.insert(owner.received_.end(), message.received.begin(),
                                   message.received.end());
        }
    }

    // The answer belongs to the oldest request owed one, unless it names the action of a
    // later one (the earlier then got none). It reaches the caller only if that request is
    // the one still waiting.
    void answer(Json response) {
        if (owed.empty()) {
            if (++unsolicited > WsBridge::kMaxUnsolicited) {
                throw std::runtime_error(
                    fmt::format("more than {} answers to no request", WsBridge::kMaxUnsolicited));
            }
            return;
        }
        size_t k = 0;
        const auto echo = response.find("response");
        if (echo != response.end() && echo->is_string()) {
            for (size_t i = 0; i < owed.size(); ++i) {
                if (owed[i].action == echo->get_ref<const std::string&>()) {
                    k = i;
                    break;
                }
            }
        }
        const uint64_t id = owed[k].id;
        owed.erase(owed.begin(), owed.begin() + static_cast<std::ptrdiff_t>(k) + 1);
        if (owner.waiting_ != id) return;  // its caller gave up: dropped
        owner.answer_ = std::move(response);
    }

    void receiveError(const beast::error_code& ec, const std::string& why) {
        if (ec == asio::error::operation_aborted && owner.stop_.load()) {
            // The port was closed while this side was still connecting, or after it had
            // stopped the send side.
            if (connected) return receiveEnded();
            return receiveFailed("the connection attempt was given up");
        }
        receiveFailed(why.empty() ? platform::errorWords(ec) : why);
    }

    void receiveFailed(const std::string& why) {
        log::error("_process_websock (%s, %s):%s", owner.device_, owner.address_, why);
        receiveEnded();
    }

    void receiveEnded() {
        receive_ended = true;
        owner.connectionEnded();
        // A write still under way finishes (or fails) on its own first.
        if (!sending) closeSocket();
        finishIfDone();
    }

    // Once both sides have ended nothing of the connection is wanted any more, not even the
    // keep-alive timer that may still be pending.
    void finishIfDone() {
        if (!receive_ended || !send_ended) return;
        closeSocket();
        io.stop();
    }

    void closeSocket() {
        if (link) link->abandon();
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
                owed.push_back({request->id, std::move(request->action)});
                sending = true;
                link->write(outgoing, [this](const beast::error_code& ec) { onSent(ec); });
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
        if (receive_ended) closeSocket();
        if (ec) {
            log::error("_translateRequests (%s, %s):%s", owner.device_, owner.address_,
                       platform::errorWords(ec));
            endSend();
            if (owner.stop_.load() && !receive_ended) closeSocket();
            return;
        }
        if (owner.up_.load() && owner.stop_.load()) return closeAndEnd();
        kickSend();
    }

    void closeAndEnd() {
        log::info("SOCK.CLOSE(%s, %s)", owner.device_, owner.address_);
        owner.connectionEnded();
        link->close([this] { closeSocket(); });
        endSend();
    }

    void endSend() {
        send_ended = true;
        log::info("Translate requests stopped!");
        guard.reset();
        finishIfDone();
    }
};

// ---------------------------------------------------------------------------------------

WsBridge::WsBridge(std::string device, std::string address)
    : device_(std::move(device)), address_(std::move(address)) {}

WsBridge::~WsBridge() { stopWorker(); }

void WsBridge::setKeepAliveForTests(double seconds) { keep_alive_s = seconds; }

void WsBridge::startWorker() {
    if (worker_) return;
    stopKeeper();
    std::lock_guard<std::mutex> loop(loop_mutex_);
    stop_ = false;
    up_ = false;
    ended_ = false;
    // Nothing of an earlier connection is sent on this one.
    requests_.clear();
    waiting_ = 0;
    answer_.reset();
    worker_ = std::make_unique<Worker>(*this);
    log::info("Started thread for (%s %s)", device_, address_);
    worker_->start();
    keeper_stop_ = false;
    keeper_ = std::thread([this] { keep(); });
}

void WsBridge::stopWorker() {
    if (!worker_) return;
    stopKeeper();
    std::lock_guard<std::mutex> loop(loop_mutex_);
    stop_ = true;
    worker_->kickSend();
    // A close handshake and a TCP connection under way are bounded on their own; this bound
    // is only for a loop that would still not end.
    const auto deadline = std::chrono::steady_clock::now() + kConnect + kHandshake;
    while (!worker_->finished && std::chrono::steady_clock::now() < deadline)
        worker_->serve(deadline);
    if (!worker_->finished) {
        worker_->closeSocket();
        worker_->io.stop();
        worker_->serve(std::nullopt);
    }
    worker_.reset();
    requests_.clear();
}

// Serves the loop about once a second while the caller is away: pings are answered and sent,
// and what the bridge sends is taken in. When the caller serves the loop itself, this waits.
void WsBridge::keep() {
    std::unique_lock<std::mutex> lock(keeper_mutex_);
    while (!keeper_stop_) {
        keeper_cv_.wait_for(lock, idleCheck());
        if (keeper_stop_) break;
        lock.unlock();
        {
            std::unique_lock<std::mutex> loop(loop_mutex_, std::try_to_lock);
            if (loop.owns_lock() && worker_) worker_->serve(std::nullopt);
        }
        lock.lock();
    }
}

void WsBridge::stopKeeper() {
    if (!keeper_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(keeper_mutex_);
        keeper_stop_ = true;
    }
    keeper_cv_.notify_all();
    keeper_.join();
}

void WsBridge::setUp() { up_ = true; }

void WsBridge::connectionEnded() {
    up_ = false;
    ended_ = true;
}

std::optional<WsBridge::Pending> WsBridge::popRequest() {
    if (requests_.empty()) return std::nullopt;
    Pending p = std::move(requests_.front());
    requests_.pop_front();
    return p;
}

template <class Condition>
bool WsBridge::serveUntil(std::chrono::steady_clock::time_point deadline, Condition done) {
    while (!done()) {
        if (!worker_ || worker_->finished) {
            std::this_thread::sleep_until(deadline);
            return done();
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        worker_->serve(deadline);
    }
    return true;
}

BridgeOutcome WsBridge::request(const std::string& action, const std::string& text,
                                const std::string& shown, double response_timeout) {
    std::unique_lock<std::mutex> loop(loop_mutex_);
    serveUntil(std::chrono::steady_clock::now() + toDuration(kSocketWait),
               [this] { return up_.load() || ended_.load(); });
    if (!up_.load()) return {};
    try {
        const uint64_t id = ++last_id_;
        waiting_ = id;
        answer_.reset();
        log::info("sending request:%s", shown);
        requests_.push_back({id, action, text, shown});
        worker_->kickSend();
        serveUntil(std::chrono::steady_clock::now() + toDuration(response_timeout),
                   [this] { return answer_.has_value() || ended_.load(); });
        // From here on an answer to this request is dropped when it comes.
        waiting_ = 0;
        if (!answer_) {
            // A connection that ended has been logged with its reason by the worker.
            if (ended_.load()) return {};
            loop.unlock();
            log::error("NO response for request:%s (Timeout:%3.2f)", shown, response_timeout);
            return {};
        }
        Json response = std::move(*answer_);
        answer_.reset();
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

size_t WsBridge::receivedSize() {
    std::lock_guard<std::mutex> loop(loop_mutex_);
    if (worker_) worker_->serve(std::nullopt);
    return received_.size();
}

std::optional<Bytes> WsBridge::takeReceived(size_t n, size_t max, double timeout) {
    std::lock_guard<std::mutex> loop(loop_mutex_);
    // A wait that starts on a connection already gone takes its time-out, as a read of a
    // quiet line does: a caller that reads in a loop does not spin.
    const bool was_up = up_.load();
    if (!serveUntil(std::chrono::steady_clock::now() + toDuration(timeout), [&] {
            return received_.size() >= n || (was_up && ended_.load());
        })) {
        return std::nullopt;
    }
    if (received_.size() < n) return std::nullopt;
    const size_t k = std::min(std::max(n, max), received_.size());
    Bytes out(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(k));
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(k));
    return out;
}

// ---------------------------------------------------------------------------------------
// Host info: its own short connection, bounded in time as a whole.

std::optional<Json> WsBridge::hostInfo(const std::string& address) {
    return queryHostInfo(address).info;
}

BridgeHostInfo WsBridge::queryHostInfo(const std::string& address) {
    BridgeHostInfo out;
    const BridgeAddress addr = parseBridgeAddress(address);
    if (!addr.valid) return out;
    try {
        asio::io_context io;
        std::string why;
        std::unique_ptr<Link> link = makeLink(io, addr, why);
        if (!link) {
            out.refused = why;
            return out;
        }
        beast::flat_buffer buffer;
        const std::string request = "{\"action\": \"info\"}";
        // Nothing more is wanted of the connection, not even its keep-alive timer.
        auto finish = [&] {
            link->abandon();
            io.stop();
        };
        auto onRead = [&](const beast::error_code& ec) {
            if (ec == websocket::error::message_too_big)
                out.refused = fmt::format("a message larger than {} bytes", kMaxMessage);
            else if (ec)
                out.refused = lowerFirst(ec.message());
            if (ec) return finish();
            std::string problem;
            const std::optional<Json> message =
                parseBounded(beast::buffers_to_string(buffer.data()), problem);
            if (!message) {
                out.refused = problem;
                log::info("Port metadata for host:%s failed:%s", address, problem);
                return finish();
            }
            if (!message->is_object() || !message->contains("info")) {
                out.refused = "its answer holds no port list";
                return finish();
            }
            log::info("Port metadata for host:%s MD:%s", address, jsonText(*message));
            out.info = message->at("info");
            link->close(finish);
        };
        link->open([&](const beast::error_code& ec, const std::string& w) {
            if (ec) {
                out.refused = w.empty() ? lowerFirst(ec.message()) : w;
                return finish();
            }
            link->write(request, [&](const beast::error_code& e) {
                if (e) {
                    out.refused = lowerFirst(e.message());
                    return finish();
                }
                link->read(buffer, onRead);
            });
        });
        // Out of time: what is under way is abandoned.
        io.run_for(toDuration(kInfoTimeout));
        link->abandon();
        if (!out.info && out.refused.empty())
            out.refused = fmt::format("no answer within {:g} s", kInfoTimeout);
        return out;
    } catch (const std::exception& e) {
        log::info("Port metadata for host:%s failed:%s", address, e.what());
        return out;
    }
}

}  // namespace ulx
