// Port over rfc2217:// and tcp:// against Debian's ser2net serving a pseudo-terminal that the
// test plays the board on: bytes both ways (0xFF included), the line set on the device, time-outs
// and the failures of a network.
#include "transport/network_port.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <thread>

#include "console/logging.h"
#include "transport/ulx_serialport.h"
#include "support/loopback.h"
#include "support/pty.h"
#include "support/ser2net.h"

namespace ulx {
namespace {

using Clock = std::chrono::steady_clock;

class NetworkPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::Ser2net::available()) GTEST_SKIP() << "ser2net is not installed";
        log::resetForTests();
        ASSERT_TRUE(log::configure(log::Level::INFO, "%(levelname)s %(message)s", logFile()));
    }
    void TearDown() override { log::resetForTests(); }
    std::string logFile() const { return dir_.file("log"); }
    std::string logText() const { return testing::readFile(logFile()); }
    // The speed ser2net set on the device.
    speed_t deviceSpeed() const {
        termios t{};
        ::tcgetattr(pty_.master(), &t);
        return ::cfgetospeed(&t);
    }
    testing::TempDir dir_;
    testing::PtyPair pty_;
};

TEST_F(NetworkPortTest, Rfc2217CarriesEveryByteAndSetsTheLine) {
    testing::Ser2net server(pty_.path());
    ASSERT_NE(server.rfc2217(), "") << server.log();
    Port port(server.rfc2217(), 230400, false, true);
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.isOpened());
    EXPECT_EQ(deviceSpeed(), speed_t(B230400));

    const Bytes out{0x14, 0xFF, 0x00, 0xFF, 0xFF, 0x0D, 0x00, 0x7E};
    EXPECT_TRUE(port.Write(out));
    EXPECT_EQ(pty_.receive(out.size()), out);
    const Bytes in{0xFF, 0x01, 0xFF, 0xFF, 0xF0, 0x0D, 0x00};
    ASSERT_TRUE(pty_.send(in));
    EXPECT_EQ(port.Read(in.size()), in);

    // A short read returns what came after the read time-out.
    port.setReadTimeout(0.3);
    ASSERT_TRUE(pty_.send({0xAA, 0xFF}));
    const auto t0 = Clock::now();
    EXPECT_EQ(port.Read(4), (Bytes{0xAA, 0xFF}));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(250));
    EXPECT_EQ(port.inWaiting(), 0u);

    // Speed and parity change on the open port, confirmed by the server.
    EXPECT_TRUE(port.setBaudrate(57600));
    EXPECT_EQ(deviceSpeed(), speed_t(B57600));
    EXPECT_TRUE(port.set9bMode(true));
    EXPECT_TRUE(port.setDTR(false));
    EXPECT_TRUE(port.Write({0x55}));
    EXPECT_EQ(pty_.receive(1), Bytes{0x55});

    port.Close();
    EXPECT_FALSE(port.isOpened());
    const std::string log = logText();
    EXPECT_NE(
        log.find("INFO SerialPort.Write(" + server.rfc2217() + "): 14 FF 00 FF FF 0D 00 7E\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO SerialPort.Read(" + server.rfc2217() + "): FF 01 FF FF F0 0D 00\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO Port " + server.rfc2217() + " has been closed!"), std::string::npos);
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(NetworkPortTest, TcpCarriesBytesAsTheyAreAndKeepsTheLine) {
    testing::Ser2net server(pty_.path());
    ASSERT_NE(server.tcp(), "") << server.log();
    {
        Port port(server.tcp(), 115200, false, true);
        ASSERT_TRUE(port.Open());
        EXPECT_TRUE(port.Write({0xFF, 0xFF, 0x01}));
        EXPECT_EQ(pty_.receive(3), (Bytes{0xFF, 0xFF, 0x01}));
        ASSERT_TRUE(pty_.send({0xFF, 0x02}));
        EXPECT_EQ(port.Read(2), (Bytes{0xFF, 0x02}));
        // The same speed is no change; another one, or even parity, is refused.
        EXPECT_TRUE(port.setBaudrate(115200));
        EXPECT_THROW(port.setBaudrate(230400), ULXSerialPortException);
        EXPECT_THROW(port.set9bMode(true), ULXSerialPortException);
        EXPECT_TRUE(port.setDTR(true));
        EXPECT_TRUE(port.isOpened());
    }
    {
        Port port(server.tcp(), 230400, false, false);
        EXPECT_FALSE(port.Open());
    }
    EXPECT_NE(logText().find("cannot open " + server.tcp() + ": " + kTcpKeepsSpeed),
              std::string::npos)
        << logText();
    EXPECT_NE(logText().find("***Exception Port.setBaudrate:"), std::string::npos);
}

// Each way a network port fails: the policy of a local port (raising on: the operation's text;
// off: a false or empty result) and the reason in the log.
TEST_F(NetworkPortTest, FailuresFollowThePortsErrorPolicy) {
    const std::string dead = "rfc2217://" + testing::deadAddress();
    struct Case {
        std::string name;
        std::string reason;
    };
    const Case cases[] = {
        {dead, "cannot open " + dead + ": connection refused"},
        {"rfc2217://127.0.0.1", "the address needs a host and a port number (rfc2217://HOST:PORT)"},
        {"TCP://127.0.0.1:0", "the port number must be from 1 to 65535"},
        {"tcp://::1:80", "an IPv6 address goes in brackets (tcp://[::1]:PORT)"},
        {"rfc2217://a b:1", "the host holds characters no host name or address has"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Port quiet(c.name, 115200, false, false);
        EXPECT_FALSE(quiet.Open());
        EXPECT_FALSE(quiet.isOpened());
        EXPECT_FALSE(quiet.Write({1}));
        Port raising(c.name, 115200, false, true);
        try {
            raising.Open();
            ADD_FAILURE() << "no error raised";
        } catch (const ULXSerialPortException& e) {
            EXPECT_STREQ(e.what(), "Can't open port");
        }
        EXPECT_NE(logText().find(c.reason), std::string::npos) << logText();
    }

    // A telnet port that does not answer: the raw port of the same server.
    testing::Ser2net server(pty_.path());
    Port raw(server.tcp(), 115200, false, false);
    ASSERT_TRUE(raw.Open());
    raw.Close(true);
    const std::string wrong = "rfc2217://" + server.tcp().substr(6);
    Port mistaken(wrong, 115200, false, false);
    mistaken.setNetworkResponseTimeout(0.3);
    EXPECT_FALSE(mistaken.Open());
    EXPECT_NE(
        logText().find("cannot open " + wrong +
                       ": the server did not negotiate RFC 2217 within 0.3 s (a tcp:// port?)"),
        std::string::npos)
        << logText();
}

TEST_F(NetworkPortTest, AServerThatGoesEndsTheConnectionWithoutAHang) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed);
        testing::Ser2net server(pty_.path());
        Port port(server.rfc2217(), 115200, false, true);
        ASSERT_TRUE(port.Open());
        Port quiet(server.tcp(), 115200, false, false);
        killed ? server.kill() : server.stop();
        const auto t0 = Clock::now();
        try {
            port.Read(1);
            ADD_FAILURE() << "no error raised";
        } catch (const ULXSerialPortException& e) {
            EXPECT_STREQ(e.what(), "Read");
        }
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(900));
        EXPECT_FALSE(port.isOpened());
        EXPECT_THROW(port.Write({1}), ULXSerialPortException);
        EXPECT_THROW(port.inWaiting(), ULXSerialPortException);
        EXPECT_NE(logText().find("\nthe server closed the connection"), std::string::npos)
            << logText();
        // Not running any more: refused at once.
        EXPECT_FALSE(quiet.Open());
        port.Close(true);
    }
}

}  // namespace
}  // namespace ulx
