// Writing a 256 KiB image with loadFileFunc through the whole stack to the board simulator on
// a paced line at 115200 bit/s, next to the wire-time limit of the same exchanges, with the
// tool's flash writes of 48 data bytes (its default) and of 112 (--chunk 112).
// Targets: limit / measured >= 0.95 (the tool adds next to nothing to the line's own time),
// the tool's own share (CPU time and turnaround) <= 3 % of each write's time, and 256 KiB in
// 36 s or less with 112-byte writes.
//
// Counters: limit_s and measured_s (seconds), ratio = limit / measured, cpu_share = CPU / wall,
// rx_bytes and tx_bytes (bytes the board received and sent during the write), sim_late_s (how
// much the simulator's own late wake-ups added) and ratio_sim_excluded (the ratio without
// them). Where each flash write's time goes, in milliseconds per write: chunk_ms (all of it),
// wire_ms (the bytes on the line), turnaround_ms (the tool: last byte of a reply to the first
// byte of its next frame, as the simulator saw the idle line), sim_late_ms (the simulator
// waking late), cpu_ms (the tool's processor time, much of it spent while the line is busy)
// and rest_ms (what none of these explains); tool_turnaround_ms (the turnaround inside the
// tool, from its read of a reply to its next write: what is left once the pseudo-terminal's
// delivery and the wake-ups are taken out); tool_share = (CPU + turnaround) / wall and
// tool_own_share = (CPU + the tool's own turnaround) / wall, the one the 3 % target is for.
// Variants: a board without link security and a secured (encrypted) one, each at 48 and 112
// bytes a write. On a busy machine the scheduling delays of the two processes and the
// pseudo-terminal show in the ratio; run it on a quiet one.
//
// BM_FlashWrite256KiBAshAndCpc writes the same image (48-byte writes) to a board without CPC
// over ASH (simulator --link-protocol ash) and to a CPC board without link security, each on
// its own paced line at 115200 bit/s. Target: ash_ratio = wire-time limit / measured >= 0.9.
// Counters: ash_s, ash_limit_s, ash_ratio, ash_bytes (both directions), cpc_s, cpc_limit_s,
// cpc_ratio, ash_over_cpc.
// BM_FlashWrite256KiBChunk112At921600 is the write phase of --transfer-speed 921600: the same
// measurement with the line at 921600 bit/s and 112-byte writes (target ratio >= 0.9).
// BM_Update256KiBTransferSpeed times the whole `update` at 115200 bit/s with and without
// --transfer-speed 921600 (target transfer_over_plain <= 0.45).
//
// BM_FlashWrite256KiBLocalAndRfc2217 writes the same image to one simulator, first on its
// local device, then through Debian's ser2net on loopback as rfc2217://127.0.0.1:PORT, in one
// run (48-byte writes, no link security). Target: rfc2217_over_local <= 1.1. Counters: local_s,
// rfc2217_s, rfc2217_over_local, extra_ms_per_write (what the network server adds to each
// write's exchange) and limit_s.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "flash_write.h"
#include "support/process.h"
#include "support/ser2net.h"

namespace {

// The tool's turnaround seen from inside it: from the return of its read that took a reply to
// its next write on the same device (its acknowledgement), so without the pseudo-terminal's
// delivery and the wake-ups that the line's view holds. The tool runs in this process: the
// read and write below stand in front of the C library's for the code linked into it.
struct TurnaroundWatch {
    using Clock = std::chrono::steady_clock;
    bool armed = false;
    int fd = -1;  // the device: the first one written to while armed
    bool replied = false;
    Clock::time_point reply{};
    Clock::duration total{};

    void arm(bool on) {
        armed = on;
        fd = -1;
        replied = false;
    }
    void onRead(int from, ssize_t got) {
        if (armed && from == fd && got > 0) {
            reply = Clock::now();
            replied = true;
        }
    }
    void onWrite(int to) {
        if (!armed) return;
        if (fd < 0) fd = to;
        if (to != fd || !replied) return;
        total += Clock::now() - reply;
        replied = false;
    }
};
TurnaroundWatch g_watch;

template <class F>
F nextSymbol(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    static const auto real = nextSymbol<ssize_t (*)(int, void*, size_t)>("read");
    const ssize_t got = real(fd, buf, n);
    g_watch.onRead(fd, got);
    return got;
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    static const auto real = nextSymbol<ssize_t (*)(int, const void*, size_t)>("write");
    g_watch.onWrite(fd);
    return real(fd, buf, n);
}

namespace {

using ulx::bench::FlashWriteFigures;
using ulx::bench::FlashWriteSetup;

constexpr size_t kImageSize = 256 * 1024;
constexpr uint32_t kBaud = 115200;

void runFlashWrite(benchmark::State& state, bool secured, size_t chunk, uint32_t baud = kBaud) {
    ulx::testing::TempDir dir;
    const std::string image = dir.file("image.bin");
    ulx::bench::writeBenchImage(image, kImageSize);
    const std::string stats = dir.file("stats.json");
    std::vector<std::string> options{"--paced", "--stats", stats, "--baud", std::to_string(baud)};
    std::string key;
    if (secured) {
        key = "00112233445566778899AABBCCDDEEFF";
        options.insert(options.end(), {"--bound-key", key});
    } else {
        options.insert(options.end(), {"--security", "off"});
    }
    ulx::testing::Simulator sim(options);
    FlashWriteSetup setup{sim.device(), baud, key, image, sim.pid(), stats, chunk};
    setup.around_write = [](bool on) { g_watch.arm(on); };

    FlashWriteFigures total;
    int runs = 0;
    g_watch.total = {};
    for (auto _ : state) {
        const FlashWriteFigures f = ulx::bench::measureFlashWrite(setup);
        if (!f.ok) {
            state.SkipWithError(f.error.c_str());
            return;
        }
        state.SetIterationTime(f.wall_s);
        total.wall_s += f.wall_s;
        total.cpu_s += f.cpu_s;
        total.limit_s += f.limit_s;
        total.rx_bytes += f.rx_bytes;
        total.tx_bytes += f.tx_bytes;
        total.sim_late_s += f.sim_late_s;
        total.turnaround_s += f.turnaround_s;
        total.chunks += f.chunks;
        ++runs;
    }
    if (runs == 0) return;
    state.counters["limit_s"] = total.limit_s / runs;
    state.counters["measured_s"] = total.wall_s / runs;
    state.counters["ratio"] = total.ratio();
    state.counters["cpu_share"] = total.cpuShare();
    state.counters["sim_late_s"] = total.sim_late_s / runs;
    // The ratio once the simulator's own late wake-ups are taken out: what the tool and the
    // pseudo-terminal add to the line's time.
    state.counters["ratio_sim_excluded"] =
        total.wall_s > total.sim_late_s ? total.limit_s / (total.wall_s - total.sim_late_s) : 0;
    state.counters["rx_bytes"] = static_cast<double>(total.rx_bytes) / runs;
    state.counters["tx_bytes"] = static_cast<double>(total.tx_bytes) / runs;
    state.counters["tool_share"] = total.toolShare();
    // The tool's own part: its processor time and its turnaround inside the process.
    const double inside_s = std::chrono::duration<double>(g_watch.total).count();
    state.counters["tool_own_share"] =
        total.wall_s > 0 ? (total.cpu_s + inside_s) / total.wall_s : 0;
    if (total.chunks > 0) {
        const double per = 1000.0 / static_cast<double>(total.chunks);
        state.counters["chunk_ms"] = total.wall_s * per;
        state.counters["wire_ms"] = total.limit_s * per;
        state.counters["turnaround_ms"] = total.turnaround_s * per;
        state.counters["sim_late_ms"] = total.sim_late_s * per;
        state.counters["cpu_ms"] = total.cpu_s * per;
        state.counters["rest_ms"] = total.restS() * per;
        state.counters["tool_turnaround_ms"] =
            std::chrono::duration<double>(g_watch.total).count() * per;
    }
    state.SetBytesProcessed(static_cast<int64_t>(kImageSize) * runs);
}

void BM_FlashWrite256KiB(benchmark::State& state) { runFlashWrite(state, false, 48); }
void BM_FlashWrite256KiBSecured(benchmark::State& state) { runFlashWrite(state, true, 48); }
void BM_FlashWrite256KiBChunk112(benchmark::State& state) { runFlashWrite(state, false, 112); }
void BM_FlashWrite256KiBChunk112Secured(benchmark::State& state) {
    runFlashWrite(state, true, 112);
}

// The write phase of --transfer-speed 921600: the board's line at 921600 from the start.
void BM_FlashWrite256KiBChunk112At921600(benchmark::State& state) {
    runFlashWrite(state, false, 112, 921600);
}

// The whole `update` of 256 KiB (bring-up, write, install, the specified pause and reboot
// wait, versions) at 115200 bit/s in 112-byte writes, then the same with --transfer-speed
// 921600, on one paced simulator in one run. Target: transfer_over_plain <= 0.45.
void BM_Update256KiBTransferSpeed(benchmark::State& state) {
    ulx::testing::TempDir dir;
    const std::string image = dir.file("image.bin");
    ulx::bench::writeBenchImage(image, kImageSize);
    ulx::testing::Simulator sim({"--paced", "--baud", std::to_string(kBaud), "--security", "off"});
    const auto timed = [&](const std::vector<std::string>& extra, double& seconds) {
        std::vector<std::string> args{"update", image, "-d", sim.device(), "--chunk", "112"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = ulx::testing::runTool(args, 300);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return r.status == 0 ? std::string() : "update failed: " + r.err;
    };
    double plain_s = 0, transfer_s = 0;
    for (auto _ : state) {
        std::string error = timed({}, plain_s);
        if (error.empty()) error = timed({"--transfer-speed", "921600"}, transfer_s);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(plain_s + transfer_s);
    }
    state.counters["plain_s"] = plain_s;
    state.counters["transfer_s"] = transfer_s;
    state.counters["transfer_over_plain"] = plain_s > 0 ? transfer_s / plain_s : 0;
}

void BM_FlashWrite256KiBLocalAndRfc2217(benchmark::State& state) {
    if (!ulx::testing::Ser2net::available()) {
        state.SkipWithError("ser2net is not installed");
        return;
    }
    ulx::testing::TempDir dir;
    const std::string image = dir.file("image.bin");
    ulx::bench::writeBenchImage(image, kImageSize);
    const std::string stats = dir.file("stats.json");
    ulx::testing::Simulator sim(
        {"--paced", "--stats", stats, "--baud", std::to_string(kBaud), "--security", "off"});
    // ser2net's own default holds the board's bytes back for at least 1 ms after the last one
    // (chardelay), to fill network packets; with exchanges of one small frame each way that
    // is pure latency.
    ulx::testing::Ser2net server(sim.device(), {"chardelay: false"});
    if (server.rfc2217().empty()) {
        state.SkipWithError("ser2net did not start");
        return;
    }
    FlashWriteSetup local{sim.device(), kBaud, "", image, sim.pid(), stats, 48};
    FlashWriteSetup remote = local;
    remote.device = server.rfc2217();

    FlashWriteFigures l, r;
    if (!ulx::bench::measureFlashWritePair(state, local, remote, l, r)) return;
    state.counters["local_s"] = l.wall_s;
    state.counters["rfc2217_s"] = r.wall_s;
    state.counters["rfc2217_over_local"] = r.wall_s / l.wall_s;
    state.counters["extra_ms_per_write"] =
        r.chunks > 0 ? (r.wall_s - l.wall_s) * 1000.0 / static_cast<double>(r.chunks) : 0;
    state.counters["limit_s"] = l.limit_s;
}

void BM_FlashWrite256KiBAshAndCpc(benchmark::State& state) {
    ulx::testing::TempDir dir;
    const std::string image = dir.file("image.bin");
    ulx::bench::writeBenchImage(image, kImageSize);
    const std::string ash_stats = dir.file("ash.json");
    const std::string cpc_stats = dir.file("cpc.json");
    const std::string baud = std::to_string(kBaud);
    ulx::testing::Simulator ash_sim(
        {"--paced", "--stats", ash_stats, "--baud", baud, "--link-protocol", "ash"});
    ulx::testing::Simulator cpc_sim(
        {"--paced", "--stats", cpc_stats, "--baud", baud, "--security", "off"});
    FlashWriteSetup ash{ash_sim.device(), kBaud, "", image, ash_sim.pid(), ash_stats, 48};
    ash.link = ulx::app::LinkKind::Ash;
    FlashWriteSetup cpc{cpc_sim.device(), kBaud, "", image, cpc_sim.pid(), cpc_stats, 48};
    FlashWriteFigures a, c;
    if (!ulx::bench::measureFlashWritePair(state, ash, cpc, a, c)) return;
    state.counters["ash_s"] = a.wall_s;
    state.counters["ash_limit_s"] = a.limit_s;
    state.counters["ash_ratio"] = a.ratio();
    state.counters["ash_bytes"] = static_cast<double>(a.rx_bytes + a.tx_bytes);
    state.counters["cpc_s"] = c.wall_s;
    state.counters["cpc_limit_s"] = c.limit_s;
    state.counters["cpc_ratio"] = c.ratio();
    state.counters["ash_over_cpc"] = c.wall_s > 0 ? a.wall_s / c.wall_s : 0;
}

BENCHMARK(BM_FlashWrite256KiB)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_FlashWrite256KiBSecured)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_FlashWrite256KiBChunk112)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_FlashWrite256KiBChunk112Secured)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_FlashWrite256KiBAshAndCpc)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_FlashWrite256KiBChunk112At921600)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_Update256KiBTransferSpeed)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_FlashWrite256KiBLocalAndRfc2217)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
