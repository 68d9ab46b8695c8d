// ulx_bridge's server: serves this machine's serial devices over websocket (plain, or TLS with
// --tls-cert), one client per device, to ulx_cpc's bridged ports (device@host).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "admission.h"
#include "console/logging.h"
#include "platform/device_node.h"
#include "refusal_log.h"
#include "transport/ulx_serialport.h"

namespace ulx::bridge {

struct Options {
    std::string listen = "127.0.0.1";
    uint16_t port = 8765;
    std::vector<std::string> allow;         // devices served besides the enumerated ones
    std::vector<std::string> allow_origin;  // browser origins let through
    size_t max_clients = 8;
    size_t max_message = 64 * 1024;  // bytes of one incoming websocket message
    std::string token;               // every client must present it; empty: no token asked
    std::string tls_cert, tls_key;   // PEM files; both set: wss:// only
};

class Session;

// A device opened for a client, or why it was not.
struct OpenedDevice {
    int fd = -1;          // the open device, owned by the caller
    bool served = false;  // false: the client is told "device not served"
    std::string reason;   // why not (for the server's log), or the open's error
};

class Server {
  public:
    // Throws std::runtime_error when the TLS certificate or key cannot be used.
    Server(boost::asio::io_context& io, Options options);
    ~Server();

    // Binds and listens; throws std::system_error when the address cannot be taken.
    boost::asio::ip::tcp::endpoint listen();
    void start();
    // Stops accepting, closes every device and connection.
    void shutdown();

    // Used by the sessions.
    const Options& options() const { return options_; }
    bool served(const std::string& device) const;
    // Opens a served device without following tricks: an --allow'ed name must still name the
    // device it named at start.
    OpenedDevice openServed(const std::string& device) const;
    // The enumerated devices, then the --allow'ed ones that enumeration does not list.
    std::vector<PortRecord> servedList() const;
    std::shared_ptr<Session> holder(const std::string& key) const;
    void hold(const std::string& key, const std::shared_ptr<Session>& session);
    void release(const std::string& key, const Session* session);
    // The session has authenticated (or needed no token): true when it may be a client,
    // false when --max-clients are connected.
    bool becomeClient(const Session& session);
    size_t clients() const { return clients_.size(); }
    // The session's connection has ended.
    void ended(const Session& session);
    // No client connection is left.
    bool idle() const;
    bool shuttingDown() const { return shutting_down_; }

    // True when the Authorization header's value carries the token (compared in constant
    // time).
    bool tokenMatches(const std::string& authorization) const;
    // Writes the record of a connection that did not get in, unless its reason has had its
    // share of records lately: then it is only counted, and told when the window ends.
    template <class... Args>
    void refused(log::Level level, const char* reason, const std::string& source,
                 const char* format, const Args&... args) {
        const auto now = std::chrono::steady_clock::now();
        flushRefusals(now);
        if (refusals_.admit(reason, static_cast<int>(level), source, now))
            log::logf(level, format, args...);
        armRefusalTimer();
    }
    // How long a source that failed to authenticate must still wait; zero when it may try.
    std::chrono::milliseconds authBackoff(const std::string& source) const;
    void authFailed(const std::string& source);
    void authSucceeded(const std::string& source);

  private:
    // The node an --allow'ed name led to at start.
    struct AllowedNode {
        std::string name, path;  // as given, and resolved
        bool usable = false;     // a character device at start
        platform::DeviceNode node;
    };
    void accept();
    // Starts the connection's handshake, or closes it when its source has too many.
    void admit(boost::asio::ip::tcp::socket socket);
    void flushRefusals(std::chrono::steady_clock::time_point now);
    void armRefusalTimer();

    Options options_;
    std::optional<boost::asio::ssl::context> tls_;
    std::vector<AllowedNode> allowed_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer accept_timer_;
    std::map<const Session*, std::weak_ptr<Session>> sessions_;
    std::map<std::string, std::weak_ptr<Session>> holders_;
    HandshakeLimit handshakes_;
    std::map<uint64_t, std::weak_ptr<Session>> handshaking_;  // by handshake id
    uint64_t last_id_ = 0;
    std::set<const Session*> clients_;  // authenticated
    AuthBackoff backoff_;
    RefusalLog refusals_;
    boost::asio::steady_timer refusal_timer_;
    std::chrono::steady_clock::time_point refusal_timer_at_{};
    bool shutting_down_ = false;
};

// The text of an endpoint as a bridge address ("127.0.0.1:8765", "[::1]:8765").
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace ulx::bridge
