// A production line flashes many boards from one host: eight `ulx_cpc update` processes at
// once, each against its own simulated board on a paced line at 115200 bit/s, with a short
// image. Every board must end with its own image installed and the new version reported;
// nothing may be shared between the runs. (The timing of the same run, with a full-size image,
// is measured by bench_parallel_update.)
#include <gtest/gtest.h>

#include "support/parallel_boards.h"

namespace ulx::testing {
namespace {

TEST(ParallelUpdate, EightBoardsAtOnceAllUpdateWithTheirOwnImage) {
    ParallelUpdateOptions options;
    options.boards = 8;
    options.image_size = 2000;  // 42 flash writes, the last one short
    options.bound_s = 90;
    const ParallelUpdateResult r = runParallelUpdates(options);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.boards.size(), 8u);
    for (size_t i = 0; i < r.boards.size(); ++i) {
        EXPECT_EQ(checkBoardUpdate(r.boards[i], i, options.image_size), "") << "board " << i;
    }
    // Each board holds its own image, not its neighbour's.
    EXPECT_NE(checkBoardUpdate(r.boards[0], 1, options.image_size), "");
}

}  // namespace
}  // namespace ulx::testing
