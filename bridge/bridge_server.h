// ulx_bridge's server: serves this machine's serial devices over plain websocket, one client
// per device, to ulx_cpc's bridged ports (device@host).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ulx_serialport.h"

namespace ulx::bridge {

struct Options {
    std::string listen = "127.0.0.1";
    uint16_t port = 8765;
    std::vector<std::string> allow;         // devices served besides the enumerated ones
    std::vector<std::string> allow_origin;  // browser origins let through
    size_t max_clients = 8;
    size_t max_message = 64 * 1024;  // bytes of one incoming websocket message
};

class Session;

class Server {
  public:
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

  private:
    void accept();

    boost::asio::io_context& io_;
    Options options_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::map<const Session*, std::weak_ptr<Session>> sessions_;
    std::map<std::string, std::weak_ptr<Session>> holders_;
    bool shutting_down_ = false;
};

// The text of an endpoint as a bridge address ("127.0.0.1:8765", "[::1]:8765").
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace ulx::bridge
