// What finding the board costs, as the user sees it (the built ulx_cpc against the simulator).
//
// BM_ProbeSilentPort: `ulx_cpc probe -d DEVICE` on a board that never answers, so every one of
// the eight speeds is asked and listened to. Target: <= 2.0 s. Counter: probe_s.
//
// BM_InfoAutoNextToFixed: `ulx_cpc info -b auto` and `ulx_cpc info -b 921600` on one board at
// 921600 bit/s (the fifth speed asked), in the same run. Target: auto_minus_fixed_s <= 1.0 (four
// silent speeds and the find). Counters: auto_s, fixed_s, auto_minus_fixed_s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds of one run of ulx_cpc; negative when it did not end with status 0 (or 255 for the
// probe of a silent port, which is its right answer).
double timedRun(const std::vector<std::string>& words, int expected_status) {
    std::vector<std::string> argv{ulx::testing::binPath("ulx_cpc")};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto start = Clock::now();
    const auto r = ulx::testing::run(argv, 60);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return r.status == expected_status ? s : -1;
}

void BM_ProbeSilentPort(benchmark::State& state) {
    ulx::testing::Simulator sim({"--silent"});
    double s = 0;
    for (auto _ : state) {
        s = timedRun({"probe", "-d", sim.device()}, 255);
        if (s < 0) {
            state.SkipWithError("the probe did not end as a silent port should");
            return;
        }
        state.SetIterationTime(s);
    }
    state.counters["probe_s"] = s;
}

void BM_InfoAutoNextToFixed(benchmark::State& state) {
    ulx::testing::Simulator sim({"--baud", "921600", "--security", "off"});
    double fixed = 0, automatic = 0;
    for (auto _ : state) {
        fixed = timedRun({"info", "-d", sim.device(), "-b", "921600"}, 0);
        automatic = timedRun({"info", "-d", sim.device(), "-b", "auto"}, 0);
        if (fixed < 0 || automatic < 0) {
            state.SkipWithError("info did not succeed");
            return;
        }
        state.SetIterationTime(fixed + automatic);
    }
    state.counters["fixed_s"] = fixed;
    state.counters["auto_s"] = automatic;
    state.counters["auto_minus_fixed_s"] = automatic - fixed;
}

BENCHMARK(BM_ProbeSilentPort)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_InfoAutoNextToFixed)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
