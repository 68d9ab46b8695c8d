// End to end through Debian's ser2net: the simulated board on a pseudo-terminal, ser2net
// serving it on loopback (telnet with RFC 2217, and raw TCP), and ulx_cpc reaching it as
// rfc2217://HOST:PORT and tcp://HOST:PORT.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/console.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/remote_runs.h"
#include "support/ser2net.h"

namespace ulx::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kBindingKey = "00112233445566778899aabbccddeeff";

class Ser2netEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Ser2net::available()) GTEST_SKIP() << "ser2net is not installed";
    }
    TempDir dir_;
};

// The whole report, plain and over an encrypted session, through both forms.
TEST_F(Ser2netEndToEnd, InfoIsTheLocalReport) {
    struct Case {
        std::vector<std::string> board, tool;
    };
    const Case cases[] = {
        {{"--security", "off"}, {}},
        {{"--bound-key", kBindingKey}, {"-k", kBindingKey}},
    };
    for (const auto& c : cases) {
        Simulator sim(c.board);
        std::vector<std::string> args{"info", "-d", sim.device()};
        args.insert(args.end(), c.tool.begin(), c.tool.end());
        const auto local = runTool(args);
        ASSERT_EQ(local.status, 0) << local.err;
        Ser2net server(sim.device());
        ASSERT_NE(server.rfc2217(), "") << server.log();
        for (const auto& name : {server.rfc2217(), server.tcp()}) {
            SCOPED_TRACE(name);
            args[2] = name;
            server.waitReleased();
            const auto remote = runTool(args);
            EXPECT_EQ(remote.status, 0) << remote.err;
            EXPECT_EQ(remote.out, local.out);
            EXPECT_EQ(remote.err, "");
        }
    }
}

TEST_F(Ser2netEndToEnd, UpdateThroughRfc2217) {
    const size_t size = 1000;
    const std::string image = dir_.file("app.bin");
    {
        std::ofstream out(image, std::ios::binary);
        // Every byte value, 0xFF included, crosses the telnet escaping.
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i));
    }
    Simulator sim({"--bound-key", kBindingKey, "--set", "flash.log=" + dir_.file("flash.log")});
    Ser2net server(sim.device());
    const auto r = runTool({"update", "-d", server.rfc2217(), image, "-k", kBindingKey}, 90);
    expectBoundBoardUpdated(r, size, dir_.file("flash.log"));
}

// uart through RFC 2217: the new speed reaches the board's line through ser2net (the
// simulator drops bytes sent at another speed than the board's), and stays usable.
TEST_F(Ser2netEndToEnd, UartThroughRfc2217ThenInfoAtTheNewSpeed) {
    Simulator sim({"--security", "off", "--trace", dir_.file("trace")});
    Ser2net server(sim.device());
    const auto r = runTool({"uart", "-d", server.rfc2217(), "230400"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOpen + kClose + kOpen + kOpen + "Uart ok\n" + kClose);
    EXPECT_NE(readFile(dir_.file("trace")).find("-- board UART now at 230400 baud"),
              std::string::npos);
    server.waitReleased();
    const auto again = runTool({"info", "-d", server.rfc2217(), "-b", "230400"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.rfind(kOpen, 0), 0u) << again.out;
    // At the old speed the board hears nothing: the speed really is set on the line.
    server.waitReleased();
    const auto old = runTool({"info", "-d", server.rfc2217()});
    EXPECT_EQ(old.status, 255);
    EXPECT_EQ(old.out, "");
}

// radiotest's modem stage opens a port of its own for the Serial API (raising off).
TEST_F(Ser2netEndToEnd, ModemRadioTestThroughRfc2217) {
    Simulator sim({"--security", "off", "--set", "sapi.rate_ms=50"});
    Ser2net server(sim.device());
    expectModemRadioTestThrough(server.rfc2217());
}

// ser2net goes while update writes the image on a paced line: the run ends with 255 at once,
// with one error record (the port's), and no result line.
TEST_F(Ser2netEndToEnd, Ser2netStoppedMidRunEndsTheRunWith255) {
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        const std::string flash_log = dir_.file("flash" + std::to_string(signal) + ".log");
        Simulator sim({"--security", "off", "--paced", "--set", "flash.log=" + flash_log});
        Ser2net server(sim.device());
        std::thread stopper([&] {
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (linesStartingWith(readFile(flash_log), "write ") < 10 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            signal == SIGKILL ? server.kill() : server.stop();
        });
        const std::string image = dir_.file("big.bin");
        {
            std::ofstream out(image, std::ios::binary);
            for (size_t i = 0; i < 64 * 1024; ++i) out.put(static_cast<char>(i * 7));
        }
        const auto t0 = Clock::now();
        const auto r = runTool({"update", "-d", server.rfc2217(), image}, 90);
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        stopper.join();
        EXPECT_EQ(r.status, 255);
        EXPECT_FALSE(r.timed_out);
        EXPECT_LT(took, 30.0);
        EXPECT_NE(r.out.find("Writing data"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("UPDATE"), std::string::npos) << r.out;
        EXPECT_EQ(errorLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("\nthe server closed the connection"), std::string::npos) << r.err;
    }
}

TEST_F(Ser2netEndToEnd, NoServerFailsWithTheReason) {
    const std::string address = deadAddress();
    for (const std::string scheme : {"rfc2217://", "tcp://"}) {
        const auto r = runTool({"info", "-d", scheme + address});
        EXPECT_EQ(r.status, 255);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(errorLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("cannot open " + scheme + address + ": connection refused"),
                  std::string::npos)
            << r.err;
    }
}

// A TCP server that sends back every byte it gets: the reset is answered, but by no board; the
// run says so in text mode too.
TEST_F(Ser2netEndToEnd, AnEchoingServerIsNoBoard) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::thread echo([&] {
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        char buf[4096];
        while (!ec) {
            const size_t n = socket.read_some(boost::asio::buffer(buf), ec);
            if (!ec) boost::asio::write(socket, boost::asio::buffer(buf, n), ec);
        }
    });
    const auto r = runTool({"info", "-d", "tcp://127.0.0.1:" + std::to_string(port)});
    echo.join();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(errorLines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("the board did not confirm the reset\n"), std::string::npos) << r.err;
}

// A raw TCP port cannot change the line: another speed and uart are refused from the command
// line, before any board hears a byte.
TEST_F(Ser2netEndToEnd, TcpRefusesAnotherSpeedAndUart) {
    Simulator sim({"--security", "off", "--trace", dir_.file("trace")});
    Ser2net server(sim.device());
    const std::vector<std::vector<std::string>> refused = {
        {"info", "-d", server.tcp(), "-b", "230400"},
        {"uart", "-d", server.tcp(), "230400"},
        {"uart", "-d", server.tcp(), "115200"},
        {"radiotest", "-m", "MODEM", "-d", server.tcp(), "-b", "9600"},
        // Many boards: one raw port among them refuses the whole run.
        {"info", "-d", sim.device(), "-d", server.tcp(), "-b", "230400"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args[0]);
        const auto r = runTool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("ulx_cpc " + args[0] +
                             ": error: --device: tcp:// ports keep the server's line speed; use "
                             "rfc2217://\n"),
                  std::string::npos)
            << r.err;
    }
    const std::string trace = readFile(dir_.file("trace"));
    EXPECT_EQ(trace.find("-- host opened"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(" RX "), std::string::npos) << trace;
}

}  // namespace
}  // namespace ulx::testing
