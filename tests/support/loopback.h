// Loopback addresses for tests of the websocket bridge.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace ulx::testing {

// "127.0.0.1:<port>" of a TCP port where nothing listens (taken free, then let go).
inline std::string deadAddress() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    a.close();
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace ulx::testing
