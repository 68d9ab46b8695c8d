// ulx_bridge's server: serves this machine's serial devices over websocket (plain, or TLS with
// --tls-cert), one client per device, to ulx_cpc's bridged ports (device@host).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_node.h"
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
    // The session's connection has ended.
    void ended(const Session* session);
    // No client connection is left.
    bool idle() const;
    bool shuttingDown() const { return shutting_down_; }

    // True when the Authorization header's value carries the token (compared in constant
    // time).
    bool tokenMatches(const std::string& authorization) const;
    // A client from this address failed to authenticate: how long its refusal is held back.
    std::chrono::milliseconds authFailed(const std::string& address);
    void authSucceeded(const std::string& address);

  private:
    // The node an --allow'ed name led to at start.
    struct AllowedNode {
        std::string name, path;  // as given, and resolved
        bool usable = false;     // a character device at start
        platform::DeviceNode node;
    };
    void accept();
    void startSession(boost::asio::ip::tcp::socket socket, bool refusing);

    Options options_;
    std::optional<boost::asio::ssl::context> tls_;
    std::vector<AllowedNode> allowed_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::map<const Session*, std::weak_ptr<Session>> sessions_;
    std::map<std::string, std::weak_ptr<Session>> holders_;
    struct Failures {
        unsigned count = 0;
        std::chrono::steady_clock::time_point last;
    };
    std::map<std::string, Failures> auth_failures_;
    bool shutting_down_ = false;
};

// The text of an endpoint as a bridge address ("127.0.0.1:8765", "[::1]:8765").
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace ulx::bridge
