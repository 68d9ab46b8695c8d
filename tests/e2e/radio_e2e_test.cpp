// `ulx_cpc uart` and `ulx_cpc radiotest` end to end against the simulated board: exact console
// output and exit status, and what the board saw (its trace). The modem test runs until it is
// interrupted, so those runs are started in the background and sent a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "support/console.h"
#include "support/process.h"

namespace ulx::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The tool's output for one radio report of the simulated board (channel 15 test string).
std::string radioReport(int index, int ok) {
    return "Radio channelHoppingChannelIndex: 0x" + std::to_string(index) +
           "\nRadio rssi: 200\n 0F 0F 0E 11 22 33 44 55 0F 77 88 99 AA BB CC DD EE\nRadio rx ok: " +
           std::to_string(ok) + "\n\n";
}

class RadioE2e : public ::testing::Test {
  protected:
    std::vector<std::string> board(std::vector<std::string> options) {
        options.insert(options.end(), {"--trace", trace()});
        return options;
    }
    std::vector<std::string> tool(const Simulator& sim, std::vector<std::string> words) {
        std::vector<std::string> argv{binPath("ulx_cpc")};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.insert(argv.end(), {"-d", sim.device(), "-dbg", "DEBUG", "-dbgo", log()});
        return argv;
    }
    std::string trace() const { return dir_.file(tag_ + "board.trace"); }
    std::string log() const { return dir_.file(tag_ + "tool.log"); }
    TempDir dir_;
    std::string tag_;  // keeps the files of one case of a table apart
};

// ---- uart ----

TEST_F(RadioE2e, UartMovesTheBoardToTheNewSpeed) {
    Simulator sim(board({"--security", "off"}));
    const auto r = run(tool(sim, {"uart", "230400"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOpen + kClose + kOpen + kOpen + "Uart ok\n" + kClose);
    EXPECT_NE(readFile(trace()).find("-- board UART now at 230400 baud"), std::string::npos);
    // The line keeps the speed the tool set last.
    {
        const int fd = ::open(sim.device().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios t{};
        EXPECT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B230400));
        ::close(fd);
    }

    // The board now answers at the new speed only.
    const auto at_new = run({binPath("ulx_cpc"), "info", "-d", sim.device(), "-b", "230400"});
    EXPECT_EQ(at_new.status, 0) << at_new.err;
    const auto at_old = run({binPath("ulx_cpc"), "info", "-d", sim.device()});
    EXPECT_EQ(at_old.status, 255);
    EXPECT_EQ(at_old.out, "");
    EXPECT_NE(readFile(trace()).find("line at 115200 baud, board at 230400"), std::string::npos);
}

TEST_F(RadioE2e, UartToTheSpeedInUseSucceedsWithABoundKey) {
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    Simulator sim(board({"--bound-key", key}));
    const auto r = run(tool(sim, {"uart", "115200", "-k", key}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOpen + kClose + kOpen + kOpen + "Uart ok\n" + kClose);
}

TEST_F(RadioE2e, UartFailures) {
    struct Case {
        const char* name;
        std::vector<std::string> board;
        const char* speed;
        std::string out;
        const char* log;  // a text the tool's log must hold, or empty
    };
    const std::vector<Case> cases = {
        // Refused: no soft reset is sent, the port is closed without a status line.
        {"refused", {"--set", "uart.refuse=1"}, "230400", kOpen + "UART fail\n", ""},
        // Taken but never used: the second bring-up finds no board at the new speed.
        {"never comes back", {"--set", "uart.stay=1"}, "230400", kOpen + kClose, ""},
        // The board takes a speed the host's serial driver cannot set.
        {"host cannot set it", {"--set", "uart.any=1"}, "12345", kOpen + kClose, "Port.Open"},
    };
    for (const auto& c : cases) {
        tag_ = std::string(c.name) + ".";
        std::vector<std::string> options = c.board;
        options.insert(options.end(), {"--security", "off"});
        Simulator sim(board(options));
        const auto r = run(tool(sim, {"uart", c.speed}));
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        if (*c.log) {
            EXPECT_NE(readFile(log()).find(c.log), std::string::npos) << c.name;
        }
        const std::string t = readFile(trace());
        if (std::string(c.name) == "refused") {
            EXPECT_EQ(t.find("rebooting"), std::string::npos) << t;
        }
    }
}

// ---- radiotest ----

TEST_F(RadioE2e, CarrierTestWaitsItsDurationWithoutSerialApiTraffic) {
    Simulator sim(board({"--security", "off"}));
    const auto start = Clock::now();
    const auto r = run(tool(sim, {"radiotest", "-m", "CARRIER", "-t", "500"}));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOpen + kOpen + kClose + kOpen + kClose);
    EXPECT_GE(took, 1.0);  // the duration and half a second after the second bring-up
    const std::string t = readFile(trace());
    EXPECT_NE(t.find("into the RAIL test mode 1 band 249 channel 11 power 180 for 500 ms"),
              std::string::npos)
        << t;
    // No Serial API frame went out, and the board never spoke it.
    EXPECT_EQ(t.find("SAPI"), std::string::npos) << t;
    EXPECT_EQ(readFile(log()).find(">>  01"), std::string::npos);
}

TEST_F(RadioE2e, RefusedTestStartEndsSilently) {
    Simulator sim(board({"--security", "off", "--set", "rail.refuse=1"}));
    const auto r = run(tool(sim, {"radiotest", "-m", "PN9", "-fr", "BLE_1MBPS", "-c", "0"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kOpen + kOpen);
    EXPECT_EQ(readFile(trace()).find("RAIL test mode"), std::string::npos);
}

TEST_F(RadioE2e, BoardGoneBeforeTheSerialApiStage) {
    // The board answers the test start and the soft reset, then the device vanishes.
    Simulator sim(board({"--security", "off", "--exit-after", "8"}));
    const auto r = run(tool(sim, {"radiotest", "-m", "MODEM"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kOpen + kOpen + kClose);
    EXPECT_NE(readFile(log()).find("Unable to connect to device"), std::string::npos);
}

TEST_F(RadioE2e, ModemTestPrintsRadioReportsUntilInterrupted) {
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    Simulator sim(board({"--bound-key", key, "--set", "sapi.rate_ms=50"}));
    Background bg(tool(sim, {"radiotest", "-m", "MODEM", "-c", "15", "-k", key}), dir_.file("err"));
    const std::string first = kOpen + kOpen + kClose + kOpen + radioReport(0, 1) +
                              radioReport(1, 2) + radioReport(2, 3) +
                              "Unknown notification\nRadio rx fail: 1\n\n" + radioReport(0, 4);
    ASSERT_TRUE(bg.readUntil(first, 30)) << bg.out();
    bg.signal(SIGINT);
    EXPECT_EQ(bg.wait(30), 0);
    const std::string& out = bg.out();
    EXPECT_EQ(out.substr(0, first.size()), first);
    ASSERT_GE(out.size(), kClose.size());
    EXPECT_EQ(out.substr(out.size() - kClose.size()), kClose);

    const std::string t = readFile(trace());
    // The request data, as the board received it: address, length, the test string.
    const std::string request =
        "SAPI RX 01 19 00 2B AB CD 00 00 11 0F 0F 0E 11 22 33 44 55 0F 77 88 99 AA BB CC DD EE";
    const size_t at = t.find(request);
    ASSERT_NE(at, std::string::npos) << t;
    EXPECT_EQ(t.find("SAPI RX 01 03 00 08 F4\n", at) != std::string::npos, true) << t;
    EXPECT_NE(t.find("after the modem test"), std::string::npos);

    // The board speaks CPC again.
    const auto info = run({binPath("ulx_cpc"), "info", "-d", sim.device(), "-k", key});
    EXPECT_EQ(info.status, 0) << info.err;
}

TEST_F(RadioE2e, ModemTestThroughRejectionsEndsOnSigterm) {
    // The board answers the first tries with NAK, junk, and CAN with a pending frame.
    Simulator sim(board(
        {"--security", "off", "--set", "sapi.rate_ms=50", "--set", "sapi.pre_ack=nak,junk,can"}));
    Background bg(tool(sim, {"radiotest", "-m", "MODEM", "-c", "15"}), dir_.file("err"));
    ASSERT_TRUE(bg.readUntil("Radio rx ok: 1\n\n", 30)) << bg.out();
    bg.signal(SIGTERM);
    EXPECT_EQ(bg.wait(30), 0);
    EXPECT_EQ(bg.out().substr(bg.out().size() - kClose.size()), kClose);
    const std::string t = readFile(trace());
    EXPECT_EQ(occurrences(t, "SAPI RX 01 19 00 2B"), 4u) << t;
    // The pending frame after CAN was taken and acknowledged before the third try.
    const size_t can = t.find("CAN (injected)");
    ASSERT_NE(can, std::string::npos) << t;
    EXPECT_LT(t.find("SAPI RX ACK", can), t.find("SAPI RX 01 19 00 2B", can)) << t;
    EXPECT_NE(readFile(log()).find("!!!CANCODE"), std::string::npos);
}

// A signal from the test request on ends the run as the receive loop's interruption does: the
// board is never left in the test, and it answers CPC right after.
TEST_F(RadioE2e, ModemTestInterruptedBeforeTheReceiveLoop) {
    struct Case {
        const char* name;
        std::vector<std::string> board;  // a late reply holds the run at that step
        std::string wait_for;            // the signal comes when the output reads this
        double delay_s;                  // and this much later
        std::string out;
        bool test_started;
    };
    const std::vector<Case> cases = {
        // The RCP's answer to the test request comes late: no soft reset, the board never
        // enters the test.
        {"before the soft reset",
         {"--delay-reply", "12/4:600"},
         kOpen + kOpen,
         0.25,
         kOpen + kOpen + kClose,
         false},
        // The soft reset's answer comes late: the board enters the test, the Serial API port
        // is opened to end it.
        {"right after the soft reset",
         {"--delay-reply", "12/6:600"},
         kOpen + kOpen,
         0.25,
         kOpen + kOpen + kClose + kOpen + kClose,
         true},
        // The half second before the test string.
        {"before the test string",
         {},
         kOpen + kOpen + kClose + kOpen,
         0.0,
         kOpen + kOpen + kClose + kOpen + kClose,
         true},
    };
    for (const auto& c : cases) {
        tag_ = std::string(c.name) + ".";
        std::vector<std::string> options = c.board;
        options.insert(options.end(), {"--security", "off"});
        Simulator sim(board(options));
        Background bg(tool(sim, {"radiotest", "-m", "MODEM", "-c", "15"}), dir_.file("err"));
        ASSERT_TRUE(bg.readUntil(c.wait_for, 30)) << c.name << bg.out();
        std::this_thread::sleep_for(std::chrono::duration<double>(c.delay_s));
        bg.signal(SIGINT);
        const auto signalled = Clock::now();
        EXPECT_EQ(bg.wait(30), 0) << c.name;
        // Every wait gives way within a slice: what is left is the soft reset's own exchange,
        // a board still starting into the test, and the half second after the soft reset.
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - signalled).count(), 3.5) << c.name;
        EXPECT_EQ(bg.out(), c.out) << c.name;
        const std::string t = readFile(trace());
        EXPECT_EQ(t.find("SAPI RX 01 19 00 2B"), std::string::npos) << c.name << t;
        EXPECT_EQ(t.find("into the RAIL test") != std::string::npos, c.test_started) << c.name << t;
        if (c.test_started) {
            EXPECT_NE(t.find("SAPI RX 01 03 00 08 F4"), std::string::npos) << c.name << t;
            EXPECT_NE(t.find("after the modem test"), std::string::npos) << c.name << t;
        }
        // The board speaks CPC.
        const auto info = run({binPath("ulx_cpc"), "info", "-d", sim.device()});
        EXPECT_EQ(info.status, 0) << c.name << info.err;
    }
}

// The other tests cannot be stopped (the board does not listen while one runs): a signal ends
// the run at once, saying how long the board stays away.
TEST_F(RadioE2e, StreamTestInterruptedEndsAtOnceSayingWhenTheBoardAnswers) {
    struct Case {
        const char* mode;
        int sig;
        int status;
    };
    for (const auto& c : {Case{"CARRIER", SIGINT, 130}, Case{"PN9", SIGTERM, 143}}) {
        // Windows has no SIGTERM: under Wine the signal ends the program on the spot.
        if (windowsTool() && c.sig == SIGTERM) continue;
        tag_ = std::string(c.mode) + ".";
        Simulator sim(board({"--security", "off"}));
        const std::string err = dir_.file(tag_ + "err");
        Background bg(tool(sim, {"radiotest", "-m", c.mode, "-t", "6000"}), err);
        ASSERT_TRUE(bg.readUntil(kOpen + kOpen + kClose + kOpen, 30)) << c.mode << bg.out();
        bg.signal(c.sig);
        const auto signalled = Clock::now();
        EXPECT_EQ(bg.wait(30), c.status) << c.mode;
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - signalled).count(), 2.0) << c.mode;
        EXPECT_EQ(bg.out(), kOpen + kOpen + kClose + kOpen) << c.mode;
        const std::string text = readFile(err);
        const std::regex line(
            "ulx_cpc: the board stays in its radio test for about ([0-9]+) s more\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, line)) << c.mode << text;
        EXPECT_GE(std::stoi(m[1]), 4) << text;
        EXPECT_LE(std::stoi(m[1]), 6) << text;
    }
}

TEST_F(RadioE2e, ModemTestEndsOnARadioFrameTooShortToShow) {
    Simulator sim(board({"--security", "off", "--set", "sapi.rate_ms=50", "--set",
                         "sapi.short_at=3", "--set", "sapi.other_every=0"}));
    const auto r = run(tool(sim, {"radiotest", "-m", "MODEM", "-c", "15"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              kOpen + kOpen + kClose + kOpen + radioReport(0, 1) + radioReport(1, 2) + kClose);
    const std::string t = readFile(trace());
    EXPECT_NE(t.find("SAPI TX 01 04 00 2A 00"), std::string::npos) << t;
    EXPECT_NE(t.find("SAPI RX 01 03 00 08 F4"), std::string::npos) << t;
}

TEST_F(RadioE2e, RefusedTestString) {
    Simulator sim(board({"--security", "off", "--set", "sapi.refuse=1"}));
    const auto r = run(tool(sim, {"radiotest", "-m", "MODEM", "-c", "15"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kOpen + kOpen + kClose + kOpen);
    EXPECT_NE(readFile(log()).find("CRITICAL ["), std::string::npos);
    EXPECT_NE(readFile(log()).find("Failed to send string over radio"), std::string::npos);
    // Three tries in all.
    EXPECT_EQ(occurrences(readFile(trace()), "NAK: test string refused"), 3u);
}

}  // namespace
}  // namespace ulx::testing
