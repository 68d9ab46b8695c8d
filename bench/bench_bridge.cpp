// A board through ulx_bridge on loopback next to the same board on its local device.
//
// BM_FlashWrite256KiBLocalAndBridged writes the same 256 KiB image with loadFileFunc to one
// board simulator on a line paced like a UART at 115200 bit/s, first locally, then through
// ulx_bridge, in one run. Target: bridged_over_local <= 1.2. Counters: local_s, bridged_s
// (seconds of loadFileFunc), bridged_over_local, extra_ms_per_write (what the bridge adds to
// each of the write's exchanges) and limit_s (the line's own wire time of the bytes).
//
// BM_BridgedWriteRoundTrip: one Port::Write through the bridge, request to response, to a
// pseudo-terminal that the benchmark drains (no board, no line pacing): the bridge's own cost
// per exchange.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/ulx_serialport.h"
#include "flash_write.h"
#include "support/bridge_support.h"
#include "support/process.h"
#include "support/pty.h"

namespace {

using ulx::bench::FlashWriteFigures;
using ulx::bench::FlashWriteSetup;

constexpr size_t kImageSize = 256 * 1024;
constexpr size_t kChunk = 48;  // bytes of image per flash write
constexpr uint32_t kBaud = 115200;

void BM_FlashWrite256KiBLocalAndBridged(benchmark::State& state) {
    ulx::testing::TempDir dir;
    const std::string image = dir.file("image.bin");
    {
        std::ofstream out(image, std::ios::binary);
        for (size_t i = 0; i < kImageSize; ++i) out.put(static_cast<char>((i * 2654435761u) >> 24));
    }
    const std::string stats = dir.file("stats.json");
    ulx::testing::Simulator sim(
        {"--paced", "--stats", stats, "--baud", std::to_string(kBaud), "--security", "off"});
    ulx::testing::BridgeProgram bridge(
        {"--port", "0", "--allow", sim.device(), "--debug", "WARNING"});
    if (bridge.address().empty()) {
        state.SkipWithError("ulx_bridge did not start");
        return;
    }
    FlashWriteSetup local{sim.device(), kBaud, "", image, sim.pid(), stats};
    FlashWriteSetup bridged = local;
    bridged.device = sim.device() + "@" + bridge.address();

    FlashWriteFigures l, b;
    for (auto _ : state) {
        l = ulx::bench::measureFlashWrite(local);
        b = ulx::bench::measureFlashWrite(bridged);
        if (!l.ok || !b.ok) {
            state.SkipWithError((l.ok ? b.error : l.error).c_str());
            return;
        }
        state.SetIterationTime(l.wall_s + b.wall_s);
    }
    const double writes = static_cast<double>((kImageSize + kChunk - 1) / kChunk);
    state.counters["local_s"] = l.wall_s;
    state.counters["bridged_s"] = b.wall_s;
    state.counters["bridged_over_local"] = b.wall_s / l.wall_s;
    state.counters["extra_ms_per_write"] = (b.wall_s - l.wall_s) * 1000.0 / writes;
    state.counters["limit_s"] = l.limit_s;
    state.counters["local_cpu_share"] = l.cpuShare();
    state.counters["bridged_cpu_share"] = b.cpuShare();
}

void BM_BridgedWriteRoundTrip(benchmark::State& state) {
    std::unique_ptr<ulx::testing::PtyPair> pty;
    try {
        pty = std::make_unique<ulx::testing::PtyPair>();
    } catch (const std::exception&) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    pty->closeSlave();
    const int master = pty->master();
    const std::string name = pty->path();
    // Whatever the bridge writes to the device is read away at once.
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        char buf[4096];
        while (!stop) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
                if (::read(master, buf, sizeof buf) < 0) break;
            }
        }
    });
    {
        ulx::testing::BridgeProgram bridge({"--port", "0", "--allow", name, "--debug", "WARNING"});
        ulx::Port port(name + "@" + bridge.address(), kBaud, false, true);
        if (!port.Open()) {
            state.SkipWithError("the bridged port did not open");
        } else {
            const ulx::Bytes frame(60, 0x5A);  // about one flash-write frame
            for (auto _ : state) {
                if (!port.Write(frame)) {
                    state.SkipWithError("a write failed");
                    break;
                }
            }
            port.Close(true);
        }
    }
    stop = true;
    drain.join();
}

BENCHMARK(BM_FlashWrite256KiBLocalAndBridged)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_BridgedWriteRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
