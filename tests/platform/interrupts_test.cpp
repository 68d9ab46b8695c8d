// The stop signals: caught in order while a catcher lives, as before once it is gone; child runs
// in their own process group, their output and ends, their secret on a descriptor.
#include "platform/interrupts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "platform/child_process.h"
#include "platform/files.h"

namespace ulx::platform {
namespace {

// Waits (boundedly) for the wake descriptor.
bool woken(const StopCatcher& catcher) {
    for (int i = 0; i < 100; ++i) {
        const auto ready = waitReadable({catcher.wakeDescriptor()}, 100);
        if (!ready.empty() && ready[0]) return true;
    }
    return false;
}

TEST(Interrupts, StopsAreCaughtInOrderWhileACatcherLivesAndTakeTheirCourseAfter) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &before), 0);
    {
        StopCatcher catcher(StopCatcher::Stops::AndHangUp);
        ASSERT_TRUE(catcher.ready());
        EXPECT_EQ(StopCatcher::caught(), 0);
        ::raise(SIGINT);
        ::raise(SIGHUP);
        EXPECT_TRUE(woken(catcher));
        EXPECT_EQ(catcher.take(), (std::vector<int>{SIGINT, SIGHUP}));
        EXPECT_EQ(catcher.take(), std::vector<int>{});
        EXPECT_EQ(StopCatcher::caught(), SIGHUP);
        EXPECT_EQ(stopStatus(StopCatcher::caught()), 128 + SIGHUP);
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    ::sigaction(SIGTERM, &before, nullptr);
    EXPECT_EQ(stopStatus(SIGINT), 130);
    EXPECT_EQ(stopStatus(SIGTERM), 143);
}

void secondStopWords() { writeAll(2, std::string("the board may be left at 921600 bit/s\n")); }

// A run that must finish something first lets the second stop end it, after its words.
TEST(Interrupts, ASecondStopIsLetThroughAfterItsWords) {
    EXPECT_EXIT(
        {
            StopCatcher catcher(StopCatcher::Stops::AndHangUp);
            StopCatcher::letSecondStopThrough(secondStopWords);
            ::raise(SIGINT);
            if (StopCatcher::caught() != SIGINT) ::_exit(1);  // the first is only caught
            ::raise(SIGINT);
            ::_exit(2);
        },
        ::testing::KilledBySignal(SIGINT), "the board may be left at 921600 bit/s");
    // Without it every stop is caught.
    StopCatcher catcher(StopCatcher::Stops::InterruptAndTerminate);
    StopCatcher::letSecondStopThrough(nullptr);
    ::raise(SIGINT);
    ::raise(SIGINT);
    EXPECT_EQ(StopCatcher::caught(), SIGINT);
}

TEST(ChildProcess, OutputEndAndSecretOfAChildInItsOwnGroup) {
    StopCatcher catcher(StopCatcher::Stops::InterruptAndTerminate, true);
    ChildStart start;
    start.program = "/bin/sh";
    start.arguments = {"-c", "echo out; echo err >&2; read k <&3; echo \"$k\"; exit 3"};
    start.secret = "s3cret";
    std::string why;
    const auto child = startChild(start, why);
    ASSERT_TRUE(child) << why;
    int fds[2] = {child->out_fd, child->err_fd};
    std::string text[2];
    for (int round = 0; round < 300 && (fds[0] >= 0 || fds[1] >= 0); ++round) {
        const std::vector<int> watched{fds[0], fds[1]};
        const auto ready = waitReadable(watched, 100);
        for (size_t i = 0; i < ready.size(); ++i) {
            if (fds[i] < 0 || !ready[i]) continue;
            if (readSome(fds[i], text[i]) == ReadOutcome::End) {
                closeDescriptor(fds[i]);
                fds[i] = -1;
            }
        }
    }
    const std::string& out = text[0];
    const std::string& err = text[1];
    EXPECT_EQ(out, "out\ns3cret\n");
    EXPECT_EQ(err, "err\n");
    const auto end = reapChild(child->pid, true);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, 3);
    EXPECT_FALSE(end->ok());
    // The child's end wakes the loop, and is no stop.
    EXPECT_TRUE(woken(catcher));
    EXPECT_EQ(catcher.take(), std::vector<int>{});

    // A signal to its group ends it; it was not waited for before.
    start.arguments = {"-c", "exec sleep 30"};
    start.secret.clear();
    const auto sleeper = startChild(start, why);
    ASSERT_TRUE(sleeper) << why;
    EXPECT_FALSE(reapChild(sleeper->pid, false));
    signalGroup(sleeper->pid, SIGTERM);
    const auto ended = reapChild(sleeper->pid, true);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->exited);
    EXPECT_EQ(ended->signal, SIGTERM);
    closeDescriptor(sleeper->out_fd);
    closeDescriptor(sleeper->err_fd);

    start.program = "/no/such/program";
    EXPECT_FALSE(startChild(start, why));
    EXPECT_EQ(why, "No such file or directory");
}

}  // namespace
}  // namespace ulx::platform
