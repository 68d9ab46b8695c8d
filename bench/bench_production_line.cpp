// A production line from one command: sixteen simulated boards on paced lines at 115200 bit/s,
// eight on local pseudo-terminals and eight behind two ulx_bridge instances on loopback, all
// updated with one 128 KiB image by one `ulx_cpc update` over sixteen devices; next to one board
// updated alone (a plain one-board run). Every board must end with the image installed and the
// new version (a failed board fails the benchmark).
// Targets: ratio = all at once / one alone <= 1.3; the tool's own processor use (the runner and
// its sixteen children) <= 10 % of one core during the run.
//
// Counters: single_s, line_s (wall time of the two runs), ratio, tool_cpu_share (processor time
// of the tool's processes / line_s: 1.0 is one core busy), tool_cpu_s, single_cpu_s,
// runner_cpu_s (the many-board process alone, without its children; sampled every 200 ms),
// peak_rss_mib (highest sum of the resident memory of the tool's processes, sampled every
// 200 ms) and single_rss_mib. Each update includes the tool's fixed 10 s pause for the board's
// reboot, as a real run does.
#include <benchmark/benchmark.h>

#include <string>

#include "support/parallel_boards.h"
#include "support/production_line.h"

namespace {

using ulx::testing::LineRun;
using ulx::testing::ProductionLine;
using ulx::testing::ProductionLineOptions;

bool allGood(benchmark::State& state, const ProductionLine& line, const LineRun& r, size_t boards,
             size_t image_size) {
    std::string why;
    if (r.status != 0) why = "exit status " + std::to_string(r.status) + ": " + r.out + r.err;
    for (size_t i = 0; i < boards && why.empty(); ++i) {
        const std::string board = ulx::testing::checkFlashLog(line.flashLog(i), 0, image_size);
        if (!board.empty()) why = "board " + std::to_string(i) + ": " + board;
    }
    if (why.empty()) return true;
    state.SkipWithError(why.c_str());
    return false;
}

void BM_ProductionLine(benchmark::State& state) {
    const size_t local = static_cast<size_t>(state.range(0));
    const size_t bridged = static_cast<size_t>(state.range(1));
    const size_t image_size = static_cast<size_t>(state.range(2));
    for (auto _ : state) {
        ProductionLineOptions one;
        one.local = 1;
        one.image_size = image_size;
        const ProductionLine alone(one);
        if (!alone.error().empty()) {
            state.SkipWithError(alone.error().c_str());
            return;
        }
        const LineRun single = alone.run(
            {"update", alone.image(), "-d", alone.devices()[0], "-k", ulx::testing::kLineKey}, 600);
        if (!allGood(state, alone, single, 1, image_size)) return;

        ProductionLineOptions many;
        many.local = local;
        many.bridged = bridged;
        many.bridges = 2;
        many.image_size = image_size;
        const ProductionLine line(many);
        if (!line.error().empty()) {
            state.SkipWithError(line.error().c_str());
            return;
        }
        std::vector<std::string> args{"update", line.image(), "-k", ulx::testing::kLineKey};
        const auto devices = line.deviceArguments();
        args.insert(args.end(), devices.begin(), devices.end());
        const LineRun all = line.run(args, 900);
        if (!allGood(state, line, all, local + bridged, image_size)) return;

        state.SetIterationTime(all.wall_s);
        state.counters["single_s"] = single.wall_s;
        state.counters["line_s"] = all.wall_s;
        state.counters["ratio"] = single.wall_s > 0 ? all.wall_s / single.wall_s : 0;
        state.counters["tool_cpu_s"] = all.cpu_s;
        state.counters["tool_cpu_share"] = all.wall_s > 0 ? all.cpu_s / all.wall_s : 0;
        state.counters["single_cpu_s"] = single.cpu_s;
        state.counters["runner_cpu_s"] = all.own_cpu_s;
        state.counters["peak_rss_mib"] = all.peak_rss_kib / 1024;
        state.counters["single_rss_mib"] = single.peak_rss_kib / 1024;
    }
}

// Eight local boards and eight bridged ones, a 128 KiB image.
BENCHMARK(BM_ProductionLine)
    ->Args({8, 8, 128 * 1024})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
