// The reboot wait against a simulated board that restarts, and one that never comes back.
#include <gtest/gtest.h>

#include <regex>

#include "app/link.h"
#include "console/logging.h"
#include "support/console.h"
#include "support/process.h"

namespace ulx::app {
namespace {

using ulx::testing::Simulator;
using ulx::testing::TempDir;

// The log is reset on both sides of a test so that its settings do not carry over. TearDown runs
// before dir_ is destroyed, so the log is let go while its directory still exists.
class RebootWait : public ::testing::Test {
  protected:
    void SetUp() override { log::resetForTests(); }
    void TearDown() override { log::resetForTests(); }
    LinkOptions options(const Simulator& sim) {
        return {sim.device(), 115200, "INFO", "%(levelname)s %(message)s", dir_.file("log"), ""};
    }
    TempDir dir_;
};

// What the wait prints.
using ulx::testing::pending;
using ulx::testing::statusLine;

TEST_F(RebootWait, BoardThatAnswersIsSecuredAgain) {
    Simulator sim({"--endpoints", "0,1"});
    ::testing::internal::CaptureStdout();
    // The bring-up output is captured apart from that of the wait, because the key has to be
    // picked out of it.
    auto link = connect_cpc(options(sim));
    const std::string bringUp = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(link);
    std::smatch m;
    // The key stands on its own line after five tabs, as 32 hex digits, that is 16 bytes. The wait
    // needs it to secure the link again after the restart.
    ASSERT_TRUE(std::regex_search(bringUp, m, std::regex("\t\t\t\t\t([0-9A-F]{32})\n")));
    const std::string key = m[1];
    ASSERT_TRUE(link->sessionRecord());

    ::testing::internal::CaptureStdout();
    const bool back = rebootWait(*link, key, 0.0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(back);
    // One spinner frame, then the empty line; the right key prints no new block.
    EXPECT_EQ(out, statusLine("Soft update reset", "OK") + pending("Waiting for update") +
                       pending("Waiting for update[*  ]") + "\n");
    // The version read that follows shows that the link carries requests again, beyond the session
    // record being present.
    EXPECT_TRUE(link->sessionRecord());
    EXPECT_EQ(link->systemGetCpcVersion().value_or(""), "4.4.0");
    EXPECT_TRUE(link->disconnect());
    const std::string log = ulx::testing::readFile(dir_.file("log"));
    // Spinner frames go to the log as well as to the console.
    EXPECT_NE(log.find("INFO Status: Waiting for update[*  ]\n"), std::string::npos);
}

TEST_F(RebootWait, BoardThatNeverComesBackTimesOut) {
    // The board handles the bring-up (reset, capability request, acknowledgement), then goes mute.
    Simulator sim({"--security", "off", "--endpoints", "0", "--stop-after", "3"});
    ::testing::internal::CaptureStdout();
    // Bring-up uses up the three frames the board still handles, so connecting succeeds and the
    // silence first meets the wait.
    auto link = connect_cpc(options(sim));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(link);

    ::testing::internal::CaptureStdout();
    const bool back = rebootWait(*link, "", 0.0, 2.5, true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(back);
    // The first spinner frame must follow the plain text directly. With both texts missing the
    // check still fails, since npos plus a size wraps round to a small number.
    EXPECT_EQ(out.find(pending("Waiting for update[*  ]")),
              out.find(pending("Waiting for update")) + pending("Waiting for update").size());
    // The star in its second place shows that the wait went on past its first round.
    EXPECT_NE(out.find(pending("Waiting for update[ * ]")), std::string::npos);
    const std::string tail = "\n" + statusLine("", "TIMEOUT") +
                             "The device is not responding, if this happened during the transition "
                             "to another firmware, this is normal, continue using it in another "
                             "utility.\n";
    // Without this guard the subtraction below could wrap and make substr throw instead of
    // reporting a failed check.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

}  // namespace
}  // namespace ulx::app
