// A board through ulx_bridge on loopback next to the same board on its local device.
//
// BM_FlashWrite256KiBLocalAndBridged writes the same 256 KiB image with loadFileFunc to one
// board simulator on a line paced like a UART at 115200 bit/s, first locally, then through
// ulx_bridge, in one run. Target: bridged_over_local <= 1.2. Counters: local_s, bridged_s
// (seconds of loadFileFunc), bridged_over_local, extra_ms_per_write (what the bridge adds to
// each of the write's exchanges) and limit_s (the line's own wire time of the bytes).
//
// BM_FlashWrite256KiBOverWss: the same image through a bridge that asks for a token and speaks
// TLS (a certificate made for the run), next to the local write. Target: wss_over_local <= 1.25.
//
// BM_BridgeServerMemory: 64 clients connected at once, each with its own pseudo-terminal, each
// moving 1 MiB through the bridge in 32 KiB writes (taken in turns);
// then the bridge's resident memory. Target: server_rss_mib < 32.
//
// BM_BridgedWriteRoundTrip: one Port::Write through the bridge, request to response, to a
// pseudo-terminal that the benchmark drains (no board, no line pacing): the bridge's own cost
// per exchange.
//
// BM_TokenHolderInfoUnderFlood: `ulx_cpc info -d DEV@wss://...` with the token, five times,
// while 64 idle, 64 slow-header and 64 wrong-token connections from other loopback addresses
// hold the bridge's door; beside it the same run with nobody at the door. Target: worst_s < 2.
// Counters: quiet_s, mean_s, worst_s (seconds of the whole run).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge_access.h"
#include "flash_write.h"
#include "transport/ulx_serialport.h"
#include "transport/ws_bridge.h"
#include "support/bridge_flood.h"
#include "support/bridge_support.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/tls_certs.h"

namespace {

using ulx::bench::FlashWriteFigures;
using ulx::bench::FlashWriteSetup;

constexpr size_t kImageSize = 256 * 1024;
constexpr size_t kChunk = 48;  // bytes of image per flash write
constexpr uint32_t kBaud = 115200;

void BM_FlashWrite256KiBLocalAndBridged(benchmark::State& state) {
    ulx::testing::TempDir dir;
    const std::string image = dir.file("image.bin");
    ulx::bench::writeBenchImage(image, kImageSize);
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
    if (!ulx::bench::measureFlashWritePair(state, local, bridged, l, b)) return;
    const double writes = static_cast<double>((kImageSize + kChunk - 1) / kChunk);
    state.counters["local_s"] = l.wall_s;
    state.counters["bridged_s"] = b.wall_s;
    state.counters["bridged_over_local"] = b.wall_s / l.wall_s;
    state.counters["extra_ms_per_write"] = (b.wall_s - l.wall_s) * 1000.0 / writes;
    state.counters["limit_s"] = l.limit_s;
    state.counters["local_cpu_share"] = l.cpuShare();
    state.counters["bridged_cpu_share"] = b.cpuShare();
}

void BM_FlashWrite256KiBOverWss(benchmark::State& state) {
    ulx::testing::TempDir dir;
    const std::string image = dir.file("image.bin");
    ulx::bench::writeBenchImage(image, kImageSize);
    const std::string token = dir.file("token");
    std::ofstream(token) << "bench-token-0123456789abcdef\n";
    ::chmod(token.c_str(), 0600);
    const ulx::testing::TestCerts certs;
    const std::string stats = dir.file("stats.json");
    ulx::testing::Simulator sim(
        {"--paced", "--stats", stats, "--baud", std::to_string(kBaud), "--security", "off"});
    ulx::testing::BridgeProgram bridge({"--port", "0", "--allow", sim.device(), "--debug",
                                        "WARNING", "--token-file", token, "--tls-cert",
                                        certs.server().cert, "--tls-key", certs.server().key});
    if (bridge.address().empty()) {
        state.SkipWithError("ulx_bridge did not start");
        return;
    }
    FlashWriteSetup local{sim.device(), kBaud, "", image, sim.pid(), stats};
    FlashWriteSetup secured = local;
    secured.device = sim.device() + "@wss://" + bridge.address();
    // The write runs in this process, not through ulx_cpc's command line: the token and the
    // trust anchor are handed to the bridge client as a run of the tool hands them over.
    ulx::app::Args access;
    access.command = "update";
    access.device = secured.device;
    access.bridge_token_file = token;
    access.bridge_ca = certs.ca().cert;
    if (!ulx::app::prepareBridgeAccess(access)) {
        state.SkipWithError("the token or the certificates cannot be used");
        return;
    }

    FlashWriteFigures l, w;
    const bool measured = ulx::bench::measureFlashWritePair(state, local, secured, l, w);
    ulx::setBridgeCredentials("", "");
    if (!measured) return;
    state.counters["local_s"] = l.wall_s;
    state.counters["wss_s"] = w.wall_s;
    state.counters["wss_over_local"] = w.wall_s / l.wall_s;
    state.counters["wss_cpu_share"] = w.cpuShare();
}

void BM_BridgeServerMemory(benchmark::State& state) {
    constexpr int kClients = 64;
    constexpr size_t kEach = 1024 * 1024;
    constexpr size_t kWrite = 32 * 1024;
    std::vector<std::unique_ptr<ulx::testing::PtyPair>> ptys;
    std::vector<std::string> options{
        "--port",        "0",     "--debug", "WARNING", "--max-clients", std::to_string(kClients),
        "--max-message", "262144"};
    try {
        for (int i = 0; i < kClients; ++i) {
            ptys.push_back(std::make_unique<ulx::testing::PtyPair>());
            ptys.back()->closeSlave();
            options.push_back("--allow");
            options.push_back(ptys.back()->path());
        }
    } catch (const std::exception&) {
        state.SkipWithError("not enough pseudo-terminals");
        return;
    }
    // Each board takes what it is sent.
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        std::vector<pollfd> fds;
        for (const auto& p : ptys) fds.push_back({p->master(), POLLIN, 0});
        char buf[4096];
        while (!stop) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (auto& f : fds) {
                if (!(f.revents & POLLIN)) continue;
                if (::read(f.fd, buf, sizeof buf) < 0) f.fd = -1;
            }
        }
    });
    {
        ulx::testing::BridgeProgram bridge(options);
        std::string list;
        for (size_t i = 0; i < kWrite; ++i) list += (i ? ", " : "") + std::to_string(i & 0xFF);
        std::vector<std::unique_ptr<ulx::testing::WsClient>> clients;
        std::string error;
        for (int i = 0; i < kClients && error.empty(); ++i) {
            clients.push_back(std::make_unique<ulx::testing::WsClient>(bridge.address()));
            const auto opened = clients.back()->request(
                "{\"action\": \"open\", \"params\": {\"device\": \"" + ptys[i]->path() +
                "\", \"baudrate\": 115200, \"b_force\": false, \"b_9bit\": false}}");
            if (!opened || opened->find("\"done\": true") == std::string::npos)
                error = "client " + std::to_string(i) + " could not open its device";
        }
        for (auto _ : state) {
            for (size_t moved = 0; moved < kEach && error.empty(); moved += kWrite) {
                for (int i = 0; i < kClients && error.empty(); ++i) {
                    const auto r =
                        clients[i]->request("{\"action\": \"write\", \"params\": {\"device\": \"" +
                                            ptys[i]->path() + "\", \"buff\": [" + list + "]}}");
                    if (!r || r->find("\"done\": true") == std::string::npos)
                        error = "a write of client " + std::to_string(i) + " failed";
                }
            }
        }
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
        } else {
            state.counters["server_rss_mib"] = bridge.residentKiB() / 1024.0;
            state.counters["clients"] = kClients;
        }
        clients.clear();
    }
    stop = true;
    drain.join();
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

void BM_TokenHolderInfoUnderFlood(benchmark::State& state) {
    const ulx::testing::TestCerts certs;
    ulx::testing::TempDir dir;
    ulx::testing::Simulator sim({"--security", "off"});
    const std::string token = ulx::testing::writeFile(dir.file("token"), "bench-token\n", 0600);
    ulx::testing::BridgeProgram bridge({"--port", "0", "--allow", sim.device(), "--tls-cert",
                                        certs.server().cert, "--tls-key", certs.server().key,
                                        "--token-file", token, "--debug", "WARNING"});
    const std::string device = sim.device() + "@wss://" + bridge.address();
    const std::vector<std::string> access{"--bridge-token-file", token, "--bridge-ca",
                                          certs.ca().cert};
    const auto timed = [&]() -> double {
        const auto start = std::chrono::steady_clock::now();
        const auto r = ulx::testing::runInfo(device, access);
        if (r.status != 0) return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        const double quiet = timed();
        ulx::testing::FloodMix mix;
        mix.idle = 64;
        mix.slow_header = 64;
        mix.wrong_token = 64;
        mix.tls = true;
        ulx::testing::BridgeFlood flood(bridge.address(), mix);
        if (quiet < 0 || !flood.waitAllConnected()) {
            state.SkipWithError("the bridge or the flood did not come up");
            return;
        }
        constexpr int kRuns = 5;
        double sum = 0, worst = 0;
        for (int i = 0; i < kRuns; ++i) {
            const double took = timed();
            if (took < 0) {
                state.SkipWithError("a token holder's run failed");
                return;
            }
            sum += took;
            worst = std::max(worst, took);
        }
        state.SetIterationTime(worst);
        state.counters["quiet_s"] = quiet;
        state.counters["mean_s"] = sum / kRuns;
        state.counters["worst_s"] = worst;
    }
}

BENCHMARK(BM_FlashWrite256KiBLocalAndBridged)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_FlashWrite256KiBOverWss)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BridgeServerMemory)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_BridgedWriteRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_TokenHolderInfoUnderFlood)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
