// A processor pin: the thread that takes it and the threads it starts meanwhile run on one
// processor; the last release gives back every processor the thread had.
#include "platform/processor_pin.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <optional>
#include <thread>

namespace ulx::platform {
namespace {

int processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::pthread_getaffinity_np(::pthread_self(), sizeof set, &set) != 0) return -1;
    return CPU_COUNT(&set);
}

TEST(ProcessorPin, HoldsTheThreadAndItsNewThreadsOnOneProcessorUntilTheLastRelease) {
    const int before = processors();
    ASSERT_GT(before, 0);
    {
        std::optional<ProcessorPin> first;
        first.emplace();
        EXPECT_EQ(processors(), 1);
        int inherited = 0;
        std::thread([&] { inherited = processors(); }).join();
        EXPECT_EQ(inherited, 1);
        {
            const ProcessorPin second;  // taken again: still one processor
            EXPECT_EQ(processors(), 1);
        }
        EXPECT_EQ(processors(), 1);  // the first is still held
        first.reset();
        EXPECT_EQ(processors(), before);
    }
    // Taken and released again, it pins and gives back as the first time.
    {
        const ProcessorPin again;
        EXPECT_EQ(processors(), 1);
    }
    EXPECT_EQ(processors(), before);
}

}  // namespace
}  // namespace ulx::platform
