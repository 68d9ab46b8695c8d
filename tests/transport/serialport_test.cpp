// Port on real pseudo-terminals, and name resolution against an injected adapter list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "console/logging.h"
#include "transport/ulx_serialport.h"
#include "support/process.h"
#include "support/pty.h"

namespace ulx {
namespace {

// gtest builds a new fixture object for each test, so every test has its own terminal pair and log
// directory. The port under test opens pty_.path(), the test plays the device through pty_, and
// logText() reads back what the port traced.
class PortOnPty : public ::testing::Test {
  protected:
    void SetUp() override {
        // The logger is process-wide and outlives the fixture object, so it is reset before it is
        // pointed at this test's file.
        log::resetForTests();
        // The format has no time stamp, which lets the tests search for whole lines. A failed
        // ASSERT here makes gtest skip the test body.
        ASSERT_TRUE(log::configure(log::Level::INFO, "%(levelname)s %(message)s", logFile()));
    }
    // Runs before dir_ is destroyed, so the logger is reset while its directory still exists.
    void TearDown() override { log::resetForTests(); }
    std::string logFile() const { return dir_.file("log"); }
    std::string logText() const { return testing::readFile(logFile()); }
    testing::TempDir dir_;
    testing::PtyPair pty_;
};

TEST_F(PortOnPty, BytesTravelBothWaysAndAreTraced) {
    // The third argument is the 9-bit mode. The fourth is the error policy: true makes a failed
    // operation raise, false makes it return false or an empty result.
    Port port(pty_.path(), 115200, false, true);
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.isOpened());
    EXPECT_TRUE(port.Write({0x14, 0x00, 0xAB}));
    port.Flush();
    EXPECT_EQ(pty_.receive(3), (Bytes{0x14, 0x00, 0xAB}));
    ASSERT_TRUE(pty_.send({0x01, 0x02, 0x03}));
    // inWaiting() reports what is there at that moment and does not wait, so the bytes need time
    // to cross the terminal first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(port.inWaiting(), 3u);
    EXPECT_EQ(port.Read(3), (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(port.inWaiting(), 0u);
    port.Close();
    EXPECT_FALSE(port.isOpened());
    // Read after Close() because the closing line is checked too.
    const std::string log = logText();
    EXPECT_NE(log.find("INFO SerialPort.Write(" + pty_.path() + "): 14 00 AB\n"),
              std::string::npos);
    EXPECT_NE(log.find("INFO SerialPort.Read(" + pty_.path() + "): 01 02 03\n"), std::string::npos);
    EXPECT_NE(log.find("INFO Port " + pty_.path() + " has been closed!"), std::string::npos);
}

TEST_F(PortOnPty, ShortReadReturnsWhatArrivedAfterTheTimeout) {
    Port port(pty_.path(), 115200, false, true);
    ASSERT_TRUE(port.Open());
    port.setReadTimeout(0.2);
    // Exact comparison of doubles holds here because the value is expected back unchanged.
    EXPECT_EQ(port.getReadTimeout(), 0.2);
    ASSERT_TRUE(pty_.send({0xAA, 0xBB}));
    // Four bytes are asked for and two come: the time-out ends the wait and the two are handed
    // over. A bridged port differs, it returns nothing and keeps them queued.
    EXPECT_EQ(port.Read(4), (Bytes{0xAA, 0xBB}));
    // A time-out with nothing received is an empty result, not an error, even with raising on.
    EXPECT_EQ(port.Read(4), Bytes{});
    EXPECT_EQ(port.Read(0), Bytes{});
}

TEST_F(PortOnPty, ReadAheadTakesWhatHasArrivedButWaitsForTheMinimum) {
    Port port(pty_.path(), 115200, false, true);
    ASSERT_TRUE(port.Open());
    port.setReadTimeout(0.2);
    ASSERT_TRUE(pty_.send({1, 2, 3, 4, 5}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The arguments are the minimum to wait for and the maximum to take. Five bytes wait, so three
    // are taken and 4 and 5 stay for the next call.
    EXPECT_EQ(port.ReadAhead(1, 3), (Bytes{1, 2, 3}));
    // Two waiting bytes already meet the minimum of 1, so the call does not hold out for 64.
    EXPECT_EQ(port.ReadAhead(1, 64), (Bytes{4, 5}));
    ASSERT_TRUE(pty_.send({6, 7}));
    EXPECT_EQ(port.ReadAhead(4, 64), (Bytes{6, 7}));  // after the read time-out
}

TEST_F(PortOnPty, RedactedWriteHidesTheSecretInTheTrace) {
    Port port(pty_.path(), 115200, false, true);
    ASSERT_TRUE(port.Open());
    // The last two arguments are the offset and length of the secret: 1 and 3 cover C0 FF EE. The
    // device still gets the real bytes, only the trace is masked.
    EXPECT_TRUE(port.Write({0x01, 0xC0, 0xFF, 0xEE, 0x02}, 1, 3));
    EXPECT_EQ(pty_.receive(5), (Bytes{0x01, 0xC0, 0xFF, 0xEE, 0x02}));
    const std::string log = logText();
    EXPECT_NE(log.find("): 01 ** ** ** 02\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("C0"), std::string::npos);

    // A secret across a row break keeps the dump's layout.
    Bytes frame(40, 0x11);
    // Dump rows hold 32 bytes, so the secret at indexes 30 to 35 has two bytes in the first row
    // and four in the second.
    for (size_t i = 30; i < 36; ++i) frame[i] = 0xC5;
    EXPECT_TRUE(port.Write(frame, 30, 6));
    // A dump of more than one row starts on a line of its own, whereas the short ones above follow
    // the colon directly.
    std::string expected = "\n";
    for (size_t i = 0; i < 40; ++i) {
        if (i == 32) expected += "\n";
        expected += (i >= 30 && i < 36) ? " **" : " 11";
    }
    EXPECT_NE(logText().find("):" + expected + "\n"), std::string::npos) << logText();
    // The filler is 0x11, so a C5 in the log could come only from the secret.
    EXPECT_EQ(logText().find("C5"), std::string::npos);
}

TEST_F(PortOnPty, SpeedAndParityChangesReachTheDevice) {
    Port port(pty_.path(), 9600, false, true);
    ASSERT_TRUE(port.Open());
    termios t{};
    // On Linux both ends of a pseudo-terminal share the line settings, so the master end shows
    // what the port set on its side.
    ASSERT_EQ(tcgetattr(pty_.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    // The port stays open: the new speed must reach the device without a reopen.
    port.setBaudrate(460800);
    ASSERT_EQ(tcgetattr(pty_.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B460800);
    EXPECT_EQ(port.getBaudrate(), 460800u);
    // A Linux PTY keeps 8 bits without parity, so the request itself is what can be checked.
    port.set9bMode(true);
    EXPECT_TRUE(port.get9bMode());
    port.set9bMode(false);
    EXPECT_FALSE(port.get9bMode());
}

// A device that fails under the port (its descriptor gone): the line settings, DTR and the
// drain follow the error policy like every other operation. With raising off they give false
// and log the error; with raising on they raise, and nothing else ever escapes.
TEST_F(PortOnPty, SettingsDtrAndFlushFollowTheErrorPolicy) {
    struct Op {
        // Also the name that the error record carries after "***Exception ", which is how the log
        // check tells the operations apart.
        const char* label;
        std::function<bool(Port&)> call;
    };
    const Op ops[] = {
        {"Port.setBaudrate", [](Port& p) { return p.setBaudrate(57600); }},
        {"Port.set9bMode", [](Port& p) { return p.set9bMode(true); }},
        {"Port.setDTR", [](Port& p) { return p.setDTR(false); }},
        {"Port.Flush", [](Port& p) { return p.Flush(); }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.label);
        {
            Port quiet(pty_.path(), 115200, false, false);
            ASSERT_TRUE(quiet.Open());
            EXPECT_TRUE(op.call(quiet));  // a healthy device takes it
            // Closes the descriptor behind the port's back. The port still believes it is open, so
            // the failure comes from the system call and not from the "not open" check.
            ASSERT_EQ(::close(quiet.nativeHandle()), 0);
            // Starts as true so that a call that throws before assigning cannot pass the check for
            // false.
            bool result = true;
            EXPECT_NO_THROW(result = op.call(quiet));
            EXPECT_FALSE(result);
        }
        {
            Port loud(pty_.path(), 115200, false, true);
            ASSERT_TRUE(loud.Open());
            ASSERT_EQ(::close(loud.nativeHandle()), 0);
            EXPECT_THROW(op.call(loud), ULXSerialPortException);
        }
        // The log grows over the loop, but the label limits the search to the records of this
        // operation.
        EXPECT_NE(logText().find(std::string("***Exception ") + op.label + ":"), std::string::npos)
            << logText();
    }
}

TEST_F(PortOnPty, ClosedPortUnderBothErrorPolicies) {
    Port quiet(pty_.path(), 115200, false, false);
    // Reading zero bytes gives an empty result whether or not the port is open, and as the loud
    // port below shows, it does not raise either.
    EXPECT_EQ(quiet.Read(0), Bytes{});
    EXPECT_EQ(quiet.Read(4), Bytes{});
    EXPECT_FALSE(quiet.Write({1}));
    EXPECT_EQ(quiet.inWaiting(), 0u);

    Port loud(pty_.path(), 115200, false, true);
    EXPECT_EQ(loud.Read(0), Bytes{});
    // One operation per pass, each with its own try, since the first exception would otherwise
    // hide the rest. ADD_FAILURE is reached only when nothing was thrown.
    for (auto op : {0, 1, 2}) {
        try {
            if (op == 0) loud.Read(4);
            if (op == 1) loud.Write({1});
            if (op == 2) loud.inWaiting();
            ADD_FAILURE() << "no exception for operation " << op;
        } catch (const ULXSerialPortException& e) {
            EXPECT_STREQ(e.what(), "Port is not open");
        }
    }
    EXPECT_EQ(logText(), "");  // nothing is logged for a port that is simply not open
}

TEST_F(PortOnPty, VanishedPeerSurfacesAsAReadError) {
    Port loud(pty_.path(), 115200, false, true);
    ASSERT_TRUE(loud.Open());
    // Closing the master hangs up the port's side, so the read must fail instead of waiting for
    // its time-out and returning empty.
    pty_.closeMaster();
    try {
        loud.Read(4);
        ADD_FAILURE() << "no exception";
    } catch (const ULXIOException& e) {
        EXPECT_STREQ(e.what(), "Read");
    }
    EXPECT_NE(logText().find("ERROR ***Exception Port.Read:"), std::string::npos);
}

TEST_F(PortOnPty, VanishedPeerWithRaisingOffGivesNothing) {
    Port quiet(pty_.path(), 115200, false, false);
    ASSERT_TRUE(quiet.Open());
    pty_.closeMaster();
    // The policy changes only how the caller learns of the failure; the error record is written
    // either way.
    EXPECT_EQ(quiet.Read(4), Bytes{});
    EXPECT_NE(logText().find("ERROR ***Exception Port.Read:"), std::string::npos);
}

TEST_F(PortOnPty, OpeningAMissingDevice) {
    Port loud("/dev/ulx-no-such-device", 115200, false, true);
    EXPECT_THROW(loud.Open(), ULXSerialPortException);
    EXPECT_FALSE(loud.isOpened());
    Port quiet("/dev/ulx-no-such-device", 115200, false, false);
    EXPECT_FALSE(quiet.Open());
    EXPECT_NE(logText().find("ERROR ***Exception Port.Open:"), std::string::npos);
}

TEST_F(PortOnPty, BridgedNameFailsToOpenCleanly) {
    Port bridged("ttyUSB0@127.0.0.1:9", 115200, false, true);
    // The name splits at the "@": the device before it, the bridge's address after it.
    EXPECT_EQ(bridged.host(), "127.0.0.1:9");
    EXPECT_EQ(bridged.deviceName(), "ttyUSB0");
    // False rather than an exception although raising is on: a bridge that cannot be reached is
    // reported by the return value and the log.
    EXPECT_FALSE(bridged.Open());
    EXPECT_FALSE(logText().empty());
}

class Aliases : public ::testing::Test {
  protected:
    void SetUp() override {
        // The enumerator is static and shared by every Port, so TearDown has to put the real one
        // back. The records are out of name order on purpose of the checks: lookups must sort them
        // by device name.
        Port::setEnumeratorForTests([] {
            return std::vector<PortRecord>{
                {0x10C4, 0xEA60, "CD34", "/dev/ttyUSB2", "CP2102"},
                {0x10C4, 0xEA60, "ab12", "/dev/ttyUSB1", "CP2102"},
                {0x0403, 0x6001, "AB12", "/dev/ttyUSB0", "FT232R"},
                {0, 0, "-", "/dev/ttyS0", ""},
            };
        });
    }
    void TearDown() override { Port::setEnumeratorForTests(nullptr); }
};

TEST_F(Aliases, Resolution) {
    struct Case {
        const char* alias;
        const char* device;
    };
    // A "#n" suffix picks the nth match, counted from 0 in name order, and case does not matter.
    // "uuid:ab12" matches ttyUSB0 and ttyUSB1, so #1 is ttyUSB1 and #2 is past the end and gives
    // an empty name. A vidpid is vid * 65536 + pid: 0x10C4 and 0xEA60 make 281340512. A plain
    // device name passes through without its suffix.
    const Case cases[] = {
        {"/dev/ttyUSB0#1", "/dev/ttyUSB0"},
        {"/dev/ttyACM3", "/dev/ttyACM3"},
        {"uuid:ab12", "/dev/ttyUSB0"},
        {"uuid:ab12#1", "/dev/ttyUSB1"},
        {"uuid:AB12#0x1", "/dev/ttyUSB1"},
        {"uuid:ab12#2", ""},
        {"uuid:0xcd34", "/dev/ttyUSB2"},
        {"vidpid:0x10C4EA60", "/dev/ttyUSB1"},
        {"vidpid:0x10C4EA60#1", "/dev/ttyUSB2"},
        {"vidpid:0x10C4EA60#0b1", "/dev/ttyUSB2"},
        {"vidpid:0x10C4EA60#2", ""},
        {"vidpid:281340512", "/dev/ttyUSB1"},
        {"vidpid:0x12345678", ""},
        {"vidpid:zz", ""},
        {"vidpid:0x10C4EA60#x1", ""},
        {"uuid:ab12#", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Port::portNameFromAlias(c.alias), c.device) << c.alias;
}

TEST_F(Aliases, UnresolvableNameOpensToFalseWithoutRaising) {
    Port port("vidpid:0x12345678", 115200, false, true);
    EXPECT_EQ(port.deviceName(), "");
    // An alias without a match leaves the device name empty, and opening that gives false even
    // with raising on.
    EXPECT_FALSE(port.Open());
}

TEST_F(Aliases, ListsLookupsAndMetadata) {
    EXPECT_EQ(Port::portList().size(), 4u);
    EXPECT_EQ(Port::portList("", 0x0403u * 65536 + 0x6001).size(), 1u);
    // Sorted by name although the list has ttyUSB1 first; a leading "0x" and the letter case are
    // ignored.
    EXPECT_EQ(Port::portListByUUID("0xAB12"),
              (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1"}));
    EXPECT_EQ(Port::portByUUID("cd34"), "/dev/ttyUSB2");
    EXPECT_EQ(Port::portByUUID("9999"), "");
    const auto meta = Port::portMetadata("/dev/ttyS0");
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->vid, 0u);
    EXPECT_EQ(meta->pid, 0u);
    EXPECT_EQ(meta->uuid, "-");
    EXPECT_EQ(meta->description, "");
    EXPECT_EQ(Port::portMetadata("uuid:cd34")->description, "CP2102");
    EXPECT_FALSE(Port::portMetadata("  "));
    EXPECT_FALSE(Port::portMetadata("/dev/nothing"));
}

}  // namespace
}  // namespace ulx
