// ulx_bridge against clients that misbehave on purpose: deep nesting, floods it never reads,
// huge names and actions, more clients than it serves, a device write that never ends.
#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/bridge_messages.h"
#include "support/bridge_support.h"
#include "support/pty.h"

namespace ulx::testing {
namespace {

constexpr int kLargestMessage = 16 * 1024 * 1024;

TEST(BridgeHostileClient, DeepNestingIsAnsweredAndTheBridgeLivesOn) {
    BridgeProgram bridge({"--port", "0", "--max-message", std::to_string(kLargestMessage)});
    WsClient client(bridge.address());
    ASSERT_TRUE(client.connected());
    const int levels = kLargestMessage / 2 - 64;
    const std::string deep_params =
        "{\"action\": \"write\", \"params\": {\"buff\": " + std::string(levels, '[') +
        std::string(levels, ']') + "}}";
    const std::string deep_objects = [] {
        std::string text = "{\"action\": \"open\", \"params\": ";
        for (int i = 0; i < 1000000; ++i) text += "{\"a\":";
        return text + "1" + std::string(1000000, '}') + "}";
    }();
    for (const std::string* text : {&deep_params, &deep_objects}) {
        ASSERT_LE(text->size(), size_t(kLargestMessage));
        EXPECT_EQ(client.request(*text, 30),
                  "{\"response\": null, \"done\": false, \"error\": \"the request is nested too "
                  "deeply\"}");
    }
    // Nesting inside a text is no nesting.
    const auto info =
        client.request("{\"action\": \"info\", \"pad\": \"" + std::string(100000, '[') + "\"}");
    EXPECT_TRUE(answeredDone(info)) << info.value_or("nothing");
    EXPECT_EQ(bridge.signalAndWait(SIGTERM), 0);
}

// GCC and clang say in different ways that the address sanitizer is on.
#if defined(__SANITIZE_ADDRESS__)
#define ULX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ULX_ADDRESS_SANITIZER 1
#endif
#endif

TEST(BridgeHostileClient, ANeverReadingFloodOfUnknownActionsKeepsMemoryBounded) {
#ifdef ULX_ADDRESS_SANITIZER
    // The address sanitizer keeps freed memory in a quarantine (256 MB by default), which
    // would count as growth here: the bridge under test gets a small one.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=4";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
    BridgeProgram bridge({"--port", "0", "--max-message", "262144"});
    WsClient client(bridge.address());
    ASSERT_TRUE(client.connected());
    const long before = bridge.residentKiB();
    // 300 requests of 200 KB each (60 MB in all) that the client never reads answers to: the
    // bridge answers without echoing the action, and stops reading while answers pile up.
    const std::string action(200000, 'x');
    const std::string request = "{\"action\": \"" + action + "\"}";
    for (int i = 0; i < 300; ++i) {
        if (!client.send(request, 2)) break;  // the bridge stopped reading: bounded
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after = bridge.residentKiB();
    EXPECT_LT(after - before, 24 * 1024) << before << " KiB -> " << after << " KiB";

    WsClient other(bridge.address());
    const auto answer = other.request("{\"action\": \"" + action + "\"}");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "{\"response\": \"" + std::string(64, 'x') +
                           "...\", \"done\": false, \"error\": \"unknown action\"}");
    // Cut between whole characters, never inside one.
    const std::string wide = "\\u00e9" + std::string(62, 'y') + "\\u00e9\\u00e9";
    EXPECT_EQ(other.request("{\"action\": \"" + wide + "\"}"),
              "{\"response\": \"\\u00e9" + std::string(62, 'y') +
                  "...\", \"done\": false, \"error\": \"unknown action\"}");
}

TEST(BridgeHostileClient, ARefusedOpenLogsTheNameCutAndEscaped) {
    BridgeProgram bridge({"--port", "0"});
    WsClient client(bridge.address());
    const std::string name = "\\u001b[2J" + std::string(60000, 'n');
    EXPECT_FALSE(answeredDone(client.request(openRequest(name))));
    EXPECT_TRUE(bridge.waitForLog("refused device \\u001b[2J"));
    const std::string log = bridge.log();
    EXPECT_NE(log.find("refused device \\u001b[2J" + std::string(60, 'n') + "..."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(std::string(100, 'n')), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST(BridgeHostileClient, DeviceListsAreRateLimitedPerConnection) {
    BridgeProgram bridge({"--port", "0"});
    WsClient client(bridge.address());
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(client.send("{\"action\": \"info\"}"));
    // Five lists a second at most: in one second no more than six answers come.
    int answers = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
        const double left =
            std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !client.receive(left)) break;
        ++answers;
    }
    EXPECT_GE(answers, 1);
    EXPECT_LE(answers, 7);
    // Another connection is answered at once.
    WsClient other(bridge.address());
    EXPECT_TRUE(answeredDone(other.request("{\"action\": \"info\"}", 1)));
}

TEST(BridgeHostileClient, AFullBridgeAnswersServiceUnavailable) {
    BridgeProgram bridge({"--port", "0", "--max-clients", "2"});
    WsClient first(bridge.address()), second(bridge.address());
    ASSERT_TRUE(first.connected() && second.connected());
    for (int i = 0; i < 3; ++i) {
        WsClient third(bridge.address());
        EXPECT_FALSE(third.connected());
        EXPECT_EQ(third.refusedStatus(), 503);
    }
    EXPECT_NE(bridge.log().find("2 clients connected (--max-clients)"), std::string::npos);
    first.close();
    EXPECT_TRUE(bridge.waitForLog("disconnected"));
    EXPECT_TRUE(WsClient(bridge.address()).connected());
}

// A TCP connection from the source address that sends nothing.
struct IdleConnection {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket{io};
    IdleConnection(const std::string& address, const std::string& source) {
        namespace ip = boost::asio::ip;
        const size_t colon = address.rfind(':');
        socket.open(ip::tcp::v4());
        socket.bind({ip::make_address(source), 0});
        socket.connect({ip::make_address(address.substr(0, colon)),
                        static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))});
    }
    // True when the bridge ends the connection within the time.
    bool endedWithin(double timeout_s) {
        socket.non_blocking(true);
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (std::chrono::steady_clock::now() < until) {
            char c;
            boost::system::error_code ec;
            socket.read_some(boost::asio::buffer(&c, 1), ec);
            if (ec && ec != boost::asio::error::would_block) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST(BridgeHostileClient, SilentConnectionsFromOneAddressTakeNoClientsPlace) {
    BridgeProgram bridge({"--port", "0", "--max-clients", "2"});
    // Eight handshakes at most from one address, however few clients are served.
    std::vector<std::unique_ptr<IdleConnection>> idle;
    for (int i = 0; i < 10; ++i)
        idle.push_back(std::make_unique<IdleConnection>(bridge.address(), "127.0.0.7"));
    EXPECT_TRUE(idle[9]->endedWithin(2));
    EXPECT_TRUE(idle[8]->endedWithin(2));
    EXPECT_FALSE(idle[0]->endedWithin(0.2));
    EXPECT_TRUE(bridge.waitForLog("8 handshakes in progress from 127.0.0.7")) << bridge.log();
    // The clients' places are there for those who upgrade.
    WsClient first(bridge.address()), second(bridge.address());
    EXPECT_TRUE(first.connected() && second.connected());
    EXPECT_EQ(WsClient(bridge.address()).refusedStatus(), 503);
    // The silent ones are let go when the handshake's time is up.
    EXPECT_TRUE(idle[0]->endedWithin(10));
}

// The numbers N of the lines "... N more refused connections (...)" in the log.
size_t leftOut(const std::string& log) {
    static const std::regex line(R"(\.\.\. (\d+) more refused connections )");
    size_t total = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
        total += std::stoul((*it)[1]);
    return total;
}

TEST(BridgeHostileClient, AConnectAndCloseLoopCannotFloodTheLog) {
    BridgeProgram bridge({"--port", "0"});
    constexpr size_t kConnections = 3000;
    for (size_t i = 0; i < kConnections; ++i) IdleConnection(bridge.address(), "127.0.0.5");
    WsClient client(bridge.address());
    ASSERT_TRUE(client.connected());  // every connection before it has been handled
    client.close();
    // What was left out is told when the window ends, or when the bridge stops.
    EXPECT_EQ(bridge.signalAndWait(SIGTERM), 0);
    const std::string log = bridge.log();
    EXPECT_LT(log.size(), 8000u) << log.size() << " bytes";
    size_t written = 0;
    for (size_t at = log.find("client 127.0.0.5:"); at != std::string::npos;
         at = log.find("client 127.0.0.5:", at + 1))
        ++written;
    for (size_t at = log.find("refused a connection from 127.0.0.5:"); at != std::string::npos;
         at = log.find("refused a connection from 127.0.0.5:", at + 1))
        ++written;
    EXPECT_GT(written, 0u);
    EXPECT_EQ(written + leftOut(log), kConnections) << log;
    EXPECT_NE(log.find(" more refused connections (no websocket upgrade) from 127.0.0.5 in the "
                       "last 10 s"),
              std::string::npos)
        << log;
}

// Fills the device with writes the board never reads, until one is not answered in time.
void fillDevice(WsClient& client, const std::string& device) {
    std::string list;
    for (int i = 0; i < 4096; ++i) list += (i ? ", " : "") + std::to_string(i & 0xFF);
    const std::string write = "{\"action\": \"write\", \"params\": {\"device\": \"" + device +
                              "\", \"buff\": [" + list + "]}}";
    for (int i = 0; i < 200; ++i) {
        if (!client.request(write, 1).has_value()) return;
    }
    FAIL() << "the device took every write";
}

TEST(BridgeHostileClient, AStuckWriteTimesOutAndAVanishedClientReleasesTheDevice) {
    DevicePty pty;
    BridgeProgram bridge({"--port", "0", "--allow", pty.path()});
    {
        // The client waits: the stuck write fails and the device is closed.
        WsClient client(bridge.address());
        ASSERT_TRUE(answeredDone(client.request(openRequest(pty.path()))));
        fillDevice(client, pty.path());
        const auto late = client.receive(5);
        ASSERT_TRUE(late.has_value());
        EXPECT_EQ(*late,
                  "{\"response\": \"write\", \"done\": false, \"error\": \"write timed out\"}");
        EXPECT_TRUE(bridge.waitForLog("did not complete in time"));
        EXPECT_TRUE(pty.deviceClosed(1));
    }
    while (!pty.receive(65536, 0.1).empty()) {
    }
    {
        // The client goes while the write is stuck: the device is released at once.
        auto client = std::make_unique<WsClient>(bridge.address());
        ASSERT_TRUE(answeredDone(client->request(openRequest(pty.path()))));
        fillDevice(*client, pty.path());
        client.reset();
        EXPECT_TRUE(pty.deviceClosed(5));
        // Released because the client went, not because the write ran out of time.
        EXPECT_TRUE(bridge.waitForLog("closed (client gone)"));
        WsClient next(bridge.address());
        EXPECT_TRUE(answeredDone(next.request(openRequest(pty.path()))));
    }
}

}  // namespace
}  // namespace ulx::testing
