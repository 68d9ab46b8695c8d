// A production line flashes many boards from one host. Eight simulated boards, each on its own
// paced line at 115200 bit/s, and eight `ulx_cpc update` processes started at once, next to
// one board updated alone with the same image. Every update must succeed with the new version
// (a failed board fails the benchmark).
// Target: parallel wall time / time of one alone <= 1.3 (the processes do not slow each other
// down: every wait blocks, nothing is shared).
//
// Counters: single_s (one board alone), parallel_s (first start to last end of the eight),
// ratio = parallel_s / single_s, peak_host_cpu and mean_host_cpu (share of all the host's
// cores in use during the parallel run, sampled every 200 ms from /proc/stat: everything on
// the host counts), peak_run_cpu (the same share for the run's own processes, simulators and
// update processes, from their processor time), host_cores, tools_cpu_s (processor time of
// the eight update processes together) and sims_cpu_s (of the eight simulators). Each update
// includes the tool's fixed 10 s pause for the board's reboot, as a real run does.
#include <benchmark/benchmark.h>

#include <string>

#include "support/parallel_boards.h"

namespace {

using ulx::testing::ParallelUpdateOptions;
using ulx::testing::ParallelUpdateResult;

bool allGood(benchmark::State& state, const ParallelUpdateResult& r, size_t image_size) {
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return false;
    }
    for (size_t i = 0; i < r.boards.size(); ++i) {
        const std::string why = ulx::testing::checkBoardUpdate(r.boards[i], i, image_size);
        if (!why.empty()) {
            const std::string text = "board " + std::to_string(i) + ": " + why;
            state.SkipWithError(text.c_str());
            return false;
        }
    }
    return true;
}

void BM_ParallelUpdate(benchmark::State& state) {
    const size_t boards = static_cast<size_t>(state.range(0));
    const size_t image_size = static_cast<size_t>(state.range(1));
    ParallelUpdateOptions options;
    options.image_size = image_size;
    options.bound_s = 600;
    options.sample_cpu = true;
    for (auto _ : state) {
        options.boards = 1;
        const ParallelUpdateResult alone = ulx::testing::runParallelUpdates(options);
        if (!allGood(state, alone, image_size)) return;
        options.boards = boards;
        const ParallelUpdateResult many = ulx::testing::runParallelUpdates(options);
        if (!allGood(state, many, image_size)) return;
        state.SetIterationTime(many.wall_s);
        state.counters["single_s"] = alone.wall_s;
        state.counters["parallel_s"] = many.wall_s;
        state.counters["ratio"] = alone.wall_s > 0 ? many.wall_s / alone.wall_s : 0;
        state.counters["peak_host_cpu"] = many.peak_host_cpu;
        state.counters["mean_host_cpu"] = many.mean_host_cpu;
        state.counters["host_cores"] = many.host_cores;
        state.counters["peak_run_cpu"] = many.peak_run_cpu;
        state.counters["tools_cpu_s"] = many.children_cpu_s;
        state.counters["sims_cpu_s"] = many.simulators_cpu_s;
        state.counters["single_tool_cpu_s"] = alone.children_cpu_s;
    }
}

// Eight boards, a 128 KiB image each.
BENCHMARK(BM_ParallelUpdate)
    ->Args({8, 128 * 1024})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
