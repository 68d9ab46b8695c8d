// The bridge's refusal records: a few per reason in each window, the rest counted and told in
// one line when the window ends.
#include "refusal_log.h"

#include <gtest/gtest.h>

#include <string>

namespace ulx::bridge {
namespace {

using std::chrono::seconds;

TEST(RefusalLog, AFewRecordsPerReasonAndWindowThenOneLineForTheRest) {
    RefusalLog log;
    const auto t0 = RefusalLog::Clock::now();
    size_t written = 0;
    for (int i = 0; i < 73008; ++i) written += log.admit("wrong token", 30, "127.0.0.5", t0);
    EXPECT_EQ(written, 10u);
    // Another reason has its own share.
    EXPECT_TRUE(log.admit("no websocket upgrade", 20, "127.0.0.6", t0));
    EXPECT_EQ(log.nextFlush(), t0 + seconds(10));
    EXPECT_TRUE(log.flush(t0 + seconds(9)).empty());
    const auto lines = log.flush(t0 + seconds(10));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 30);
    EXPECT_EQ(lines[0].text,
              "... 72998 more refused connections (wrong token) from 127.0.0.5 in the last 10 s");
    EXPECT_EQ(log.nextFlush(), RefusalLog::Clock::time_point::max());
    // The next window writes records again.
    EXPECT_TRUE(log.admit("wrong token", 30, "127.0.0.5", t0 + seconds(10)));
}

TEST(RefusalLog, ManySourcesAreCountedWithTheBusiestNamed) {
    RefusalLog::Limits limits;
    limits.per_window = 1;
    limits.sources = 3;
    RefusalLog log(limits);
    const auto t0 = RefusalLog::Clock::now();
    const struct {
        const char* source;
        int times;
    } refusals[] = {{"10.0.0.1", 2}, {"10.0.0.2", 5}, {"2001:db8::/64", 1}};
    for (const auto& r : refusals)
        for (int i = 0; i < r.times; ++i) log.admit("too many handshakes", 30, r.source, t0);
    auto lines = log.flush(t0 + seconds(10));
    ASSERT_EQ(lines.size(), 1u);
    // The first record was written: one of 10.0.0.1's is not among those left out.
    EXPECT_EQ(lines[0].text,
              "... 7 more refused connections (too many handshakes) from 3 sources (5 from "
              "10.0.0.2) in the last 10 s");
    for (const char* source : {"a", "b", "c", "d", "e"})
        log.admit("x", 20, source, t0 + seconds(10));
    lines = log.flush(t0 + seconds(20));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text,
              "... 4 more refused connections (x) from more than 3 sources (1 from b) in the last "
              "10 s");
}

}  // namespace
}  // namespace ulx::bridge
