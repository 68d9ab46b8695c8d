// End to end through the real programs: the simulated board, ulx_bridge serving its
// pseudo-terminal, and ulx_cpc reaching it as device@host.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <regex>
#include <thread>

#include "bridge/bridge_support.h"

namespace ulx::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kKey = "00112233445566778899aabbccddeeff";

size_t errorLines(const std::string& err) {
    const std::regex line("(^|\n)ERROR    \\[");
    return size_t(
        std::distance(std::sregex_iterator(err.begin(), err.end(), line), std::sregex_iterator()));
}

std::string deadAddress() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    a.close();
    return "127.0.0.1:" + std::to_string(port);
}

RunResult info(const std::string& device, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{binPath("ulx_cpc"), "info", "-d", device};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv, 60, {"TZ=UTC"});
}

TEST(BridgeEndToEnd, InfoThroughTheBridgeIsTheLocalReport) {
    struct Case {
        std::vector<std::string> board, tool;
    };
    const Case cases[] = {
        {{"--security", "off"}, {}},
        {{"--bound-key", kKey}, {"-k", kKey}},  // an encrypted session through the bridge
    };
    for (const auto& c : cases) {
        Simulator sim(c.board);
        const auto local = info(sim.device(), c.tool);
        ASSERT_EQ(local.status, 0) << local.err;
        BridgeProgram bridge({"--port", "0", "--allow", sim.device()});
        ASSERT_NE(bridge.address(), "");
        const auto bridged = info(sim.device() + "@" + bridge.address(), c.tool);
        EXPECT_EQ(bridged.status, 0) << bridged.err;
        EXPECT_EQ(bridged.out, local.out);
        EXPECT_EQ(bridged.err, "");
        // The bridge closed the device when the tool was done.
        EXPECT_TRUE(bridge.waitForLog("closed (closed by the client)")) << bridge.log();
    }
}

TEST(BridgeEndToEnd, AnUnreachableBridgeFailsLikeAMissingDevice) {
    const auto missing = info("/dev/ttyNoSuchDevice");
    const auto t0 = Clock::now();
    const auto r = info("/dev/ttyUSB0@" + deadAddress());
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(took, 8.0);  // the 3 s wait for the websocket, and no hang
    EXPECT_EQ(r.out, missing.out);
    EXPECT_EQ(errorLines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("_process_websock (/dev/ttyUSB0, 127.0.0.1:"), std::string::npos) << r.err;
}

// The bridge goes while the tool waits for the board's answer (delayed by the simulator):
// stopped properly, the connection closes and the next read fails with one error line;
// killed, the connection breaks, which the worker logs too.
TEST(BridgeEndToEnd, ABridgeThatGoesMidRunEndsTheRunWith255) {
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        Simulator sim({"--security", "off", "--delay-reply", "4:900"});
        BridgeProgram bridge({"--port", "0", "--allow", sim.device()});
        std::thread stopper([&] {
            if (bridge.waitForLog("opened " + sim.device()))
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            bridge.signalAndWait(signal);
        });
        const auto r = info(sim.device() + "@" + bridge.address());
        stopper.join();
        EXPECT_EQ(r.status, 255);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out.find("Close port"), std::string::npos) << r.out;
        EXPECT_EQ(errorLines(r.err), signal == SIGTERM ? 1u : 2u) << r.err;
        if (signal == SIGKILL) {
            EXPECT_NE(r.err.find("_process_websock ("), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace ulx::testing
