// Measuring an image write through the whole stack (Port, CPC link, EZSP, the board's flash
// writes) against a board simulator whose line is paced like a UART. Header only, so that any
// benchmark program can use it: the device is a parameter (a local pseudo-terminal, or a
// bridged device "device@host" served by a bridge in front of the simulator).
//
// The wire-time limit is what the bytes that crossed the line in both directions take at the
// line speed (10 bits a byte), from the simulator's own count. Every exchange is one request
// and one reply, so the two directions never overlap and the limit is their sum.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/board_link.h"
#include "app/link.h"
#include "console/logging.h"
#include "zigbee/zigbee.h"

namespace ulx::bench {

// The simulator's byte counts, as it writes them to its --stats file on SIGUSR1.
struct LineCounts {
    unsigned long long dumps = 0, rx_bytes = 0, tx_bytes = 0, rx_frames = 0, tx_frames = 0;
    unsigned long long tx_late_us = 0;    // how late the simulator's own writes went out
    unsigned long long rx_late_us = 0;    // how late it took the frames that had arrived
    unsigned long long host_idle_us = 0;  // the host's turnaround on the idle line
};

inline std::optional<LineCounts> readLineCounts(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return std::nullopt;
    LineCounts c;
    const int n = std::fscanf(f,
                              "{\"dumps\": %llu, \"rx_bytes\": %llu, \"tx_bytes\": %llu, "
                              "\"rx_frames\": %llu, \"tx_frames\": %llu, \"tx_late_us\": %llu, "
                              "\"rx_late_us\": %llu, \"host_idle_us\": %llu",
                              &c.dumps, &c.rx_bytes, &c.tx_bytes, &c.rx_frames, &c.tx_frames,
                              &c.tx_late_us, &c.rx_late_us, &c.host_idle_us);
    std::fclose(f);
    if (n < 3) return std::nullopt;
    return c;
}

// Asks the simulator for its counts and waits (at most 5 s) for the answer.
inline std::optional<LineCounts> askLineCounts(pid_t simulator, const std::string& path) {
    const auto before = readLineCounts(path);
    const unsigned long long want = before ? before->dumps + 1 : 1;
    // Only a real process id: -1 or 0 would signal whole groups of processes.
    if (simulator <= 0 || ::kill(simulator, SIGUSR1) != 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto now = readLineCounts(path);
        if (now && now->dumps >= want) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

struct FlashWriteSetup {
    std::string device;          // what the tool opens
    uint32_t baudrate = 115200;  // line speed
    std::string key;             // binding key for a secured board (empty: bind anew)
    std::string image;           // the image file to write
    pid_t simulator = -1;        // the simulator counting the line's bytes...
    std::string stats_file;      // ...into this file (its --stats)
    size_t chunk = zigbee::ZigbeeClass::LOAD_CHUNK;  // data bytes in each flash write
    app::LinkKind link = app::LinkKind::Cpc;          // how the board is reached
    // Called with true just before the write starts and with false just after it ends.
    std::function<void(bool)> around_write = {};
};

struct FlashWriteFigures {
    bool ok = false;
    std::string error;
    double wall_s = 0;   // loadFileFunc, start to end
    double cpu_s = 0;    // the tool's CPU time (user + system, all threads) meanwhile
    double limit_s = 0;  // wire time of the bytes that crossed the line meanwhile
    unsigned long long rx_bytes = 0, tx_bytes = 0;
    double sim_late_s = 0;  // part of the wall time the simulator itself added by waking late
    // The tool's turnaround: from the last byte of a reply (or of its own acknowledgement) to
    // the first byte of its next frame, as the simulator saw the line stand idle.
    double turnaround_s = 0;
    unsigned long long chunks = 0;  // flash writes made
    double ratio() const { return wall_s > 0 ? limit_s / wall_s : 0; }
    double cpuShare() const { return wall_s > 0 ? cpu_s / wall_s : 0; }
    // Processor time and turnaround over the wall time: an upper bound of the tool's own
    // share (the two overlap where the tool computes while the line is idle).
    double toolShare() const { return wall_s > 0 ? (cpu_s + turnaround_s) / wall_s : 0; }
    // What no counted wait explains: wall time less line time, turnaround and the
    // simulator's lateness (the pseudo-terminal, scheduling).
    double restS() const { return wall_s - limit_s - turnaround_s - sim_late_s; }
};

// An image of `size` bytes of varied content, as the benchmarks write.
inline void writeBenchImage(const std::string& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 2654435761u) >> 24));
}

inline double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Brings the link up, attaches the Zigbee endpoint as `update` does, and writes the image
// with loadFileFunc at the top of the board's window. The console lines go to /dev/null (they
// are still written, as in a real run).
inline FlashWriteFigures measureFlashWrite(const FlashWriteSetup& setup) {
    FlashWriteFigures fig;
    std::fflush(stdout);
    const int saved_stdout = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, 1);
    ::close(null_fd);
    auto restore = [&] {
        std::fflush(stdout);
        ::dup2(saved_stdout, 1);
        ::close(saved_stdout);
    };

    auto link = app::openBoardLink(
        {setup.device, setup.baudrate, "CRITICAL", log::kDefaultFormat, "", setup.key}, setup.link);
    if (!link) {
        restore();
        fig.error = "link bring-up failed on " + setup.device;
        return fig;
    }
    zigbee::ZigbeeClass zigbee(13, *link->zigbee());
    std::optional<BoardInfo> info;
    if (link->openZigbeeEndpoint() && zigbee.connect(app::kPlaceholderPortName))
        info = zigbee.getBoardInfo();
    if (!info) {
        link->disconnect();
        restore();
        fig.error = "the Zigbee endpoint did not answer";
        return fig;
    }
    const auto before = askLineCounts(setup.simulator, setup.stats_file);
    const double cpu0 = cpuSeconds();
    if (setup.around_write) setup.around_write(true);
    const auto t0 = std::chrono::steady_clock::now();
    const auto start =
        zigbee.loadFileFunc(setup.image, 0x78000, info->image_base_min, info->image_base_max,
                            info->page_size, false, setup.chunk);
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = cpuSeconds();
    if (setup.around_write) setup.around_write(false);
    const auto after = askLineCounts(setup.simulator, setup.stats_file);
    link->disconnect();
    restore();
    if (!start || !before || !after) {
        fig.error = start ? "no byte counts from the simulator" : "the write failed";
        return fig;
    }
    fig.ok = true;
    fig.wall_s = std::chrono::duration<double>(t1 - t0).count();
    fig.cpu_s = cpu1 - cpu0;
    fig.rx_bytes = after->rx_bytes - before->rx_bytes;
    fig.tx_bytes = after->tx_bytes - before->tx_bytes;
    fig.limit_s = static_cast<double>(fig.rx_bytes + fig.tx_bytes) * 10.0 / setup.baudrate;
    fig.sim_late_s = static_cast<double>(after->tx_late_us - before->tx_late_us +
                                         after->rx_late_us - before->rx_late_us) /
                     1e6;
    fig.turnaround_s = static_cast<double>(after->host_idle_us - before->host_idle_us) / 1e6;
    std::error_code ec;
    const auto size = std::filesystem::file_size(setup.image, ec);
    if (!ec && setup.chunk > 0) fig.chunks = (size + setup.chunk - 1) / setup.chunk;
    return fig;
}

// Both set-ups one after the other in each iteration, so that they are compared in the same
// run; false when one failed (the benchmark is then skipped with that failure).
inline bool measureFlashWritePair(benchmark::State& state, const FlashWriteSetup& first,
                                  const FlashWriteSetup& second, FlashWriteFigures& a,
                                  FlashWriteFigures& b) {
    for (auto _ : state) {
        a = measureFlashWrite(first);
        b = measureFlashWrite(second);
        if (!a.ok || !b.ok) {
            state.SkipWithError((a.ok ? b.error : a.error).c_str());
            return false;
        }
        state.SetIterationTime(a.wall_s + b.wall_s);
    }
    return true;
}

}  // namespace ulx::bench
