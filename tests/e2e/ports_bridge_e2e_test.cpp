// `ulx_cpc ports -d host` end to end: the ports a running ulx_bridge serves, here the simulated
// board's pseudo-terminal, and aliases resolved against the bridge's list.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "support/bridge_support.h"
#include "support/ws_script_server.h"

namespace ulx::testing {
namespace {

TEST(PortsThroughABridge, ListsWhatTheBridgeServes) {
    Simulator sim({"--security", "off"});
    BridgeProgram bridge({"--port", "0", "--allow", sim.device()});
    ASSERT_NE(bridge.address(), "");

    const auto js = run({binPath("ulx_cpc"), "ports", "-d", bridge.address(), "--json"});
    EXPECT_EQ(js.status, 0) << js.err;
    EXPECT_EQ(js.err, "");
    const auto array = nlohmann::json::parse(js.out);
    ASSERT_TRUE(array.is_array());
    const nlohmann::json* served = nullptr;
    for (const auto& port : array)
        if (port.at("name") == sim.device()) served = &port;
    ASSERT_NE(served, nullptr) << js.out;
    // A pseudo-terminal has no USB information: selected by its name, no alias.
    EXPECT_EQ(*served, nlohmann::json::parse(R"({"name": ")" + sim.device() +
                                             R"(", "vid": 0, "pid": 0, "uuid": "-",
                                                 "description": ""})"));

    const auto table = run({binPath("ulx_cpc"), "ports", "-d", bridge.address()});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out.rfind("DEVICE", 0), 0u) << table.out;
    EXPECT_NE(table.out.find("\n" + sim.device() + " "), std::string::npos) << table.out;

    // An alias is looked up in the bridge's list; one that matches nothing says so.
    const std::string alias = "vidpid:0x10C4EA60@" + bridge.address();
    const auto info = run({binPath("ulx_cpc"), "info", "-d", alias});
    EXPECT_EQ(info.status, 255);
    EXPECT_EQ(info.out, "");
    EXPECT_NE(info.err.find("]  " + alias + " matches no attached adapter; attached: "),
              std::string::npos)
        << info.err;
}

TEST(PortsThroughABridge, BridgeThatDoesNotAnswerIsAFailure) {
    // A loopback port that nobody listens on.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    acceptor.close();
    for (const bool json : {false, true}) {
        std::vector<std::string> argv{binPath("ulx_cpc"), "ports", "-d", address};
        if (json) argv.push_back("--json");
        const auto r = run(argv, 30);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(
            r.err.find("]  The bridge at " + address +
                       " did not give its port list: connection refused\n"),
            std::string::npos)
            << r.err;
    }
}

// A bridge that accepts the connection and never answers is asked once, for about 3 s.
TEST(PortsThroughABridge, ASilentBridgeIsAskedOnce) {
    ScriptedBridge silent([](ScriptedBridge::Conn&, const std::string&) {});
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = run({binPath("ulx_cpc"), "ports", "-d", silent.address()}, 30);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(silent.accepted(), 1);
    EXPECT_NE(r.err.find("]  The bridge at " + silent.address() +
                         " did not give its port list: no answer within 3 s\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace ulx::testing
