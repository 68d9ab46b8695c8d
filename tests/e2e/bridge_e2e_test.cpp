// End to end through the real programs: the simulated board, ulx_bridge serving its
// pseudo-terminal, and ulx_cpc reaching it as device@host.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/bridge_support.h"
#include "support/console.h"
#include "support/loopback.h"
#include "support/remote_runs.h"

namespace ulx::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kKey = "00112233445566778899aabbccddeeff";

std::string imageFile(const TempDir& dir, size_t size) {
    const std::string path = dir.file("app.bin");
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 13 + 1));
    return path;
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
        const auto local = runInfo(sim.device(), c.tool);
        ASSERT_EQ(local.status, 0) << local.err;
        BridgeProgram bridge({"--port", "0", "--allow", sim.device()});
        ASSERT_NE(bridge.address(), "");
        const auto bridged = runInfo(sim.device() + "@" + bridge.address(), c.tool);
        EXPECT_EQ(bridged.status, 0) << bridged.err;
        EXPECT_EQ(bridged.out, local.out);
        EXPECT_EQ(bridged.err, "");
        // The bridge closed the device when the tool was done.
        EXPECT_TRUE(bridge.waitForLog("closed (closed by the client)")) << bridge.log();
    }
}

TEST(BridgeEndToEnd, AnUnreachableBridgeFailsLikeAMissingDevice) {
    const auto missing = runInfo("/dev/ttyNoSuchDevice");
    const auto t0 = Clock::now();
    const auto r = runInfo("/dev/ttyUSB0@" + deadAddress());
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(took, 8.0);  // the 3 s wait for the websocket, and no hang
    EXPECT_EQ(r.out, missing.out);
    EXPECT_EQ(errorLines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("_process_websock (/dev/ttyUSB0, 127.0.0.1:"), std::string::npos) << r.err;
}

// A bridge that will not open the device says why, and the user sees it at the default level.
TEST(BridgeEndToEnd, ARefusedDeviceShowsTheBridgesReason) {
    Simulator sim({"--security", "off"});
    BridgeProgram bridge({"--port", "0", "--allow", sim.device()});
    ASSERT_NE(bridge.address(), "");
    const auto unserved = runInfo("/dev/ttyUlxNotServed@" + bridge.address());
    EXPECT_EQ(unserved.status, 255);
    EXPECT_EQ(errorLines(unserved.err), 1u) << unserved.err;
    EXPECT_NE(unserved.err.find("]  The bridge at " + bridge.address() +
                                " refused /dev/ttyUlxNotServed: device not served\n"),
              std::string::npos)
        << unserved.err;

    WsClient holder(bridge.address());
    ASSERT_TRUE(holder.connected());
    const auto held = holder.request(R"({"action": "open", "params": {"device": ")" + sim.device() +
                                     R"(", "baudrate": 115200}})");
    ASSERT_TRUE(held.has_value());
    ASSERT_NE(held->find("\"done\": true"), std::string::npos) << *held;
    const auto busy = runInfo(sim.device() + "@" + bridge.address());
    EXPECT_EQ(busy.status, 255);
    EXPECT_EQ(errorLines(busy.err), 1u) << busy.err;
    EXPECT_NE(busy.err.find("]  The bridge at " + bridge.address() + " refused " + sim.device() +
                            ": device in use by another client\n"),
              std::string::npos)
        << busy.err;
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
        const auto r = runInfo(sim.device() + "@" + bridge.address());
        stopper.join();
        EXPECT_EQ(r.status, 255);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out.find("Close port"), std::string::npos) << r.out;
        // Killed, the worker logs the broken connection; the wait under way ends with it and
        // adds no record of a missing answer.
        EXPECT_EQ(r.err.find("NO response for request:"), std::string::npos) << r.err;
        EXPECT_EQ(errorLines(r.err), signal == SIGTERM ? 1u : 2u) << r.err;
        if (signal == SIGKILL) {
            EXPECT_NE(r.err.find("_process_websock ("), std::string::npos) << r.err;
        }
    }
}

// The bridge is killed while the tool waits for a slow board's answer: the wait ends with the
// connection, not after its 3 s.
TEST(BridgeEndToEnd, ABridgeKilledWhileAReadWaitsEndsTheRunAtOnce) {
    Simulator sim({"--security", "off", "--delay-reply", "4:5000"});
    BridgeProgram bridge({"--port", "0", "--allow", sim.device()});
    Clock::time_point killed{};
    std::thread killer([&] {
        if (bridge.waitForLog("opened " + sim.device()))
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        killed = Clock::now();
        bridge.signalAndWait(SIGKILL);
    });
    const auto r = runInfo(sim.device() + "@" + bridge.address());
    const auto ended = Clock::now();
    killer.join();
    EXPECT_EQ(r.status, 255);
    EXPECT_LT(std::chrono::duration<double>(ended - killed).count(), 1.0);
    EXPECT_EQ(r.err.find("NO response for request:"), std::string::npos) << r.err;
    EXPECT_EQ(errorLines(r.err), 2u) << r.err;
}

// update through the bridge on a secured board: the report, the flash writes and the install
// are those of a local run; the board's reboot happens behind the bridge.
TEST(BridgeEndToEnd, UpdateThroughTheBridge) {
    TempDir dir;
    const size_t size = 1000;
    Simulator sim({"--bound-key", kKey, "--set", "flash.log=" + dir.file("flash.log")});
    BridgeProgram bridge({"--port", "0", "--allow", sim.device()});
    const auto r = run({binPath("ulx_cpc"), "update", "-d", sim.device() + "@" + bridge.address(),
                        imageFile(dir, size), "-k", kKey},
                       90);
    expectBoundBoardUpdated(r, size, dir.file("flash.log"));
}

// uart through the bridge: the tool reconnects at the new speed, which the bridge sets on the
// device it serves.
TEST(BridgeEndToEnd, UartThroughTheBridge) {
    TempDir dir;
    Simulator sim({"--security", "off", "--trace", dir.file("trace")});
    BridgeProgram bridge({"--port", "0", "--allow", sim.device()});
    const std::string device = sim.device() + "@" + bridge.address();
    const auto r = run({binPath("ulx_cpc"), "uart", "-d", device, "230400"}, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOpen + kClose + kOpen + kOpen + "Uart ok\n" + kClose);
    EXPECT_NE(readFile(dir.file("trace")).find("-- board UART now at 230400 baud"),
              std::string::npos);
    EXPECT_TRUE(bridge.waitForLog("opened " + sim.device() + " at 230400 bit/s")) << bridge.log();
    const auto again = runInfo(device, {"-b", "230400"});
    EXPECT_EQ(again.status, 0) << again.err;
}

// radiotest's modem stage speaks the Serial API on a port of its own (raising off) through
// the bridge: the board's radio reports arrive until the run is interrupted.
TEST(BridgeEndToEnd, ModemRadioTestThroughTheBridge) {
    Simulator sim({"--security", "off", "--set", "sapi.rate_ms=50"});
    BridgeProgram bridge({"--port", "0", "--allow", sim.device()});
    expectModemRadioTestThrough(sim.device() + "@" + bridge.address());
}

// The bridge is killed while update writes the image (on a line paced like a UART, so that
// the write takes a while): the run ends with 255 at once, without a result line; the errors
// logged are the worker's lost connection, the port's failure and, when a write was in flight,
// its missing response.
TEST(BridgeEndToEnd, ABridgeKilledDuringUpdateEndsTheRunWith255) {
    TempDir dir;
    const std::string flash_log = dir.file("flash.log");
    Simulator sim({"--security", "off", "--paced", "--set", "flash.log=" + flash_log});
    BridgeProgram bridge({"--port", "0", "--allow", sim.device()});
    std::thread killer([&] {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (linesStartingWith(readFile(flash_log), "write ") < 20 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bridge.signalAndWait(SIGKILL);
    });
    const auto t0 = Clock::now();
    const auto r = run({binPath("ulx_cpc"), "update", "-d", sim.device() + "@" + bridge.address(),
                        imageFile(dir, 64 * 1024)},
                       90);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    killer.join();
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(took, 30.0);  // the whole image would take longer; no hang
    EXPECT_NE(r.out.find("Writing data"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("UPDATE"), std::string::npos) << r.out;
    EXPECT_LT(linesStartingWith(readFile(flash_log), "write "), 64u * 1024 / 48);
    size_t port_errors = 0;
    for (const char* label : {"Port.Write:", "Port.Read:", "Port.inWaiting:"})
        port_errors += r.err.find(std::string("***Exception ") + label) != std::string::npos;
    EXPECT_EQ(port_errors, 1u) << r.err;
    // A write in flight when the connection breaks ends with it, without a record of a missing
    // answer; when the send side was on the wire, it records its own failure.
    EXPECT_EQ(r.err.find("NO response for request:"), std::string::npos) << r.err;
    const size_t send_side = r.err.find("_translateRequests (") != std::string::npos;
    EXPECT_NE(r.err.find("_process_websock (" + sim.device()), std::string::npos) << r.err;
    EXPECT_EQ(errorLines(r.err), 2u + send_side) << r.err;
}

}  // namespace
}  // namespace ulx::testing
