// The bridge's admission before authentication: handshakes bounded per source and in all, the
// busiest source giving way, and the back-off after failed tokens.
#include "admission.h"

#include <gtest/gtest.h>

#include <string>

namespace ulx::bridge {
namespace {

using std::chrono::milliseconds;

TEST(BridgeAdmission, SourcesAreAddressesAndIpv6Networks) {
    namespace ip = boost::asio::ip;
    const struct {
        const char* address;
        const char* source;
    } cases[] = {
        {"127.0.0.5", "127.0.0.5"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& c : cases) EXPECT_EQ(sourceOf(ip::make_address(c.address)), c.source);
}

TEST(BridgeAdmission, HandshakesAreBoundedPerSourceAndTheBusiestGivesWay) {
    HandshakeLimit limit(3, 5);
    uint64_t id = 0;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.begin(++id, "a").admitted);
    // A fourth from the same source is not started.
    EXPECT_FALSE(limit.begin(++id, "a").admitted);
    EXPECT_TRUE(limit.begin(++id, "b").admitted);  // 5
    EXPECT_TRUE(limit.begin(++id, "b").admitted);  // 6: five in all
    EXPECT_EQ(limit.inProgress(), 5u);
    // Full: a new source takes the place of the busiest source's oldest.
    auto c = limit.begin(++id, "c");
    EXPECT_TRUE(c.admitted);
    EXPECT_EQ(c.evicted, 1u);
    EXPECT_EQ(limit.inProgress("a"), 2u);
    // Now a, b hold two each: c (one) still takes the older source's place.
    c = limit.begin(++id, "c");
    EXPECT_TRUE(c.admitted);
    EXPECT_EQ(c.evicted, 2u);
    // a one, b two, c two: a may take b's oldest; then c, with as many as the busiest, cannot
    // take anyone's.
    const auto a = limit.begin(++id, "a");
    EXPECT_TRUE(a.admitted);
    EXPECT_EQ(a.evicted, 5u);
    EXPECT_FALSE(limit.begin(++id, "c").admitted);
    // A handshake that ends leaves a place.
    limit.end(3);
    limit.end(3);  // twice is once
    EXPECT_EQ(limit.inProgress(), 4u);
    const auto b = limit.begin(++id, "b");
    EXPECT_TRUE(b.admitted);
    EXPECT_FALSE(b.evicted.has_value());
}

TEST(BridgeAdmission, BackoffDoublesFromTheSecondFailureUpToTheLongest) {
    AuthBackoff backoff;
    const auto t0 = Clock::now();
    EXPECT_EQ(backoff.failed("a", t0), milliseconds(0));
    EXPECT_EQ(backoff.remaining("a", t0), milliseconds(0));
    const milliseconds expected[] = {milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                     milliseconds(8000), milliseconds(8000)};
    auto now = t0;
    for (const auto e : expected) {
        EXPECT_EQ(backoff.failed("a", now), e);
        EXPECT_EQ(backoff.remaining("a", now + milliseconds(100)), e - milliseconds(100));
        EXPECT_EQ(backoff.remaining("b", now), milliseconds(0));
        now += e;
        EXPECT_EQ(backoff.remaining("a", now), milliseconds(0));
    }
    backoff.succeeded("a");
    EXPECT_EQ(backoff.failed("a", now), milliseconds(0));
}

TEST(BridgeAdmission, AFullBackoffTableForgetsTheOldestFailureOnly) {
    AuthBackoff backoff;  // 4096 sources
    auto now = Clock::now();
    for (int i = 0; i < 3; ++i) backoff.failed("held", now);  // 2 s
    // Failures from every other source the table can keep beside it: the 1 s stays.
    for (int i = 0; i < 4095; ++i) backoff.failed("other" + std::to_string(i), now);
    EXPECT_EQ(backoff.size(), 4096u);
    EXPECT_EQ(backoff.remaining("held", now), milliseconds(2000));
    backoff.failed("one more", now);
    EXPECT_EQ(backoff.size(), 4096u);
    EXPECT_EQ(backoff.remaining("held", now), milliseconds(0));  // the oldest went
    // A source that failed again is among the newest: the next to go is the oldest other.
    backoff.failed("other1", now);
    backoff.failed("other1", now);
    backoff.failed("another", now);
    EXPECT_EQ(backoff.size(), 4096u);
    EXPECT_GT(backoff.remaining("other1", now), milliseconds(0));
    // After a quiet while every source is forgotten.
    backoff.failed("late", now + std::chrono::minutes(11));
    EXPECT_EQ(backoff.size(), 1u);
}

}  // namespace
}  // namespace ulx::bridge
