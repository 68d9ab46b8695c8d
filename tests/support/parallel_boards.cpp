/*
 * Updates several simulated boards at the same time and judges how each one went.
 * runParallelUpdates starts a simulator per board, then a thread per board that runs the update
 * command and fills that board's own result slot, while an optional sampler thread turns /proc
 * counters into CPU shares. The simulators are stopped once the updates have ended, and then their
 * flash logs are read. The two checks rebuild the expected image with boardImage, so they must get
 * the same index and size as the run.
 */
#include "support/parallel_boards.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/process.h"

namespace ulx::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kKey = "00112233445566778899AABBCCDDEEFF";
constexpr size_t kChunk = 48;  // bytes per flash write on the Zigbee endpoint

}  // namespace

std::string boardImage(size_t board, size_t size) {
    std::string b(size, '\0');
    // For board 1 the first bytes are 22, 53, 84. The pattern repeats after 256 bytes, and boards
    // 0 to 255 all differ, so an image that reached the wrong board shows up in its CRC.
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<char>((i * 31 + board * 17 + 5) & 0xFF);
    return b;
}

namespace {

// Busy and total jiffies of all cores together, from /proc/stat.
bool hostTimes(unsigned long long& busy, unsigned long long& total) {
    std::ifstream in("/proc/stat");
    std::string cpu;
    unsigned long long v[8] = {};
    if (!(in >> cpu) || cpu != "cpu") return false;
    for (auto& x : v) in >> x;  // user nice system idle iowait irq softirq steal
    total = 0;
    for (auto x : v) total += x;
    // Idle and iowait are the time not worked. Both results count up from boot, so a share of use
    // needs the difference of two readings.
    busy = total - v[3] - v[4];
    return true;
}

// Processor time (clock ticks) of this process's living children: the simulators and the
// update processes.
unsigned long long childrenTicks() {
    unsigned long long sum = 0;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string text;
        // A process can end between the directory listing and this read; it is then left out of
        // the sum.
        if (!std::getline(in, text)) continue;
        // The command name is in parentheses and may hold blanks: read from its end.
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        // Skips the parenthesis and the blank after it, so the next words are the state and the
        // parent's process id.
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        long long ppid = 0;
        fields >> state >> ppid;
        if (ppid != self) continue;
        std::string skip;
        for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
        unsigned long long utime = 0, stime = 0;
        fields >> utime >> stime;
        sum += utime + stime;
    }
    ::closedir(proc);
    return sum;
}

// Unlike childrenTicks, this counts only children that have ended and been waited for. Running
// simulators therefore add nothing to it yet.
double childrenCpu() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string hex32(unsigned long v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", v);
    return buf;
}

}  // namespace

ParallelUpdateResult runParallelUpdates(const ParallelUpdateOptions& o) {
    ParallelUpdateResult result;
    // hardware_concurrency may return 0 when the count is unknown, and the sampler divides by this
    // number.
    result.host_cores = std::max(1u, std::thread::hardware_concurrency());
    // Declared before the simulators so that it is destroyed after them: the folders outlast the
    // programs that log into them, on the early return too.
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::unique_ptr<Simulator>> sims;
    try {
        for (size_t i = 0; i < o.boards; ++i) {
            dirs.push_back(std::make_unique<TempDir>());
            const TempDir& dir = *dirs.back();
            {
                std::ofstream out(dir.file("app.bin"), std::ios::binary);
                out << boardImage(i, o.image_size);
            }
            std::vector<std::string> options{"--bound-key", kKey,
                                             "--baud",      std::to_string(o.baud),
                                             "--set",       "flash.log=" + dir.file("flash.log")};
            if (o.paced) options.push_back("--paced");
            sims.push_back(std::make_unique<Simulator>(options));
        }
    } catch (const std::exception& e) {
        result.error = e.what();
        return result;
    }

    // Sized before any thread starts. Each thread then writes only its own elements and nothing is
    // reallocated, so no lock is needed.
    result.boards.resize(o.boards);
    std::vector<Clock::time_point> starts(o.boards), ends(o.boards);
    std::atomic<bool> running{true};
    std::vector<double> samples, run_samples;
    std::thread sampler;
    if (o.sample_cpu) {
        sampler = std::thread([&] {
            const double ticks_per_s = static_cast<double>(::sysconf(_SC_CLK_TCK));
            unsigned long long busy0 = 0, total0 = 0;
            // Without /proc/stat there are no samples, and the CPU shares in the result stay 0.
            if (!hostTimes(busy0, total0)) return;
            unsigned long long mine0 = childrenTicks();
            auto t0 = Clock::now();
            while (running) {
                // A stop is noticed only after this sleep, so joining the sampler can take about
                // 200 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                unsigned long long busy = 0, total = 0;
                const unsigned long long mine = childrenTicks();
                const auto t = Clock::now();
                // An interval without a new tick would divide by zero. The old baseline is kept,
                // so the next sample spans a longer time.
                if (!hostTimes(busy, total) || total == total0) continue;
                samples.push_back(static_cast<double>(busy - busy0) /
                                  static_cast<double>(total - total0));
                // An update process that ended since the last sample takes its ticks along.
                const double span = std::chrono::duration<double>(t - t0).count();
                // The sum can fall when a process ends, and the unsigned difference would then
                // wrap to a huge number. Otherwise, 40 ticks at 100 per second within 0.2 s on 8
                // cores give 0.4 / 0.2 / 8 = 0.25.
                if (mine >= mine0 && span > 0)
                    run_samples.push_back(static_cast<double>(mine - mine0) / ticks_per_s / span /
                                          result.host_cores);
                busy0 = busy;
                total0 = total;
                mine0 = mine;
                t0 = t;
            }
        });
    }

    // Taken before the first update starts, so children that ended earlier in this process cancel
    // out.
    const double cpu0 = childrenCpu();
    std::vector<std::thread> runs;
    for (size_t i = 0; i < o.boards; ++i) {
        runs.emplace_back([&, i] {
            starts[i] = Clock::now();
            const RunResult r = run({binPath("ulx_cpc"), "update", dirs[i]->file("app.bin"), "-d",
                                     sims[i]->device(), "-b", std::to_string(o.baud), "-k", kKey},
                                    o.bound_s);
            ends[i] = Clock::now();
            BoardUpdate& b = result.boards[i];
            b.status = r.status;
            b.timed_out = r.timed_out;
            b.out = r.out;
            b.err = r.err;
            b.wall_s = std::chrono::duration<double>(ends[i] - starts[i]).count();
        });
    }
    for (auto& t : runs) t.join();
    // Must be read after the joins and before the simulators stop, or their time would be counted
    // as update time.
    result.children_cpu_s = childrenCpu() - cpu0;
    // Cleared after the updates have ended, so sampling covers the whole run. The join that
    // follows makes the sample vectors readable here without a lock.
    running = false;
    if (sampler.joinable()) sampler.join();

    const double sims_cpu0 = childrenCpu();
    for (size_t i = 0; i < o.boards; ++i) {
        sims[i]->stop();
        result.boards[i].flash_log = readFile(dirs[i]->file("flash.log"));
    }
    result.simulators_cpu_s = childrenCpu() - sims_cpu0;
    // With no boards there is no smallest or largest time to dereference.
    if (!starts.empty()) {
        const auto first = *std::min_element(starts.begin(), starts.end());
        const auto last = *std::max_element(ends.begin(), ends.end());
        result.wall_s = std::chrono::duration<double>(last - first).count();
    }
    for (double s : samples) {
        result.peak_host_cpu = std::max(result.peak_host_cpu, s);
        result.mean_host_cpu += s / static_cast<double>(samples.size());
    }
    for (double s : run_samples) result.peak_run_cpu = std::max(result.peak_run_cpu, s);
    return result;
}

std::string checkBoardUpdate(const BoardUpdate& board, size_t index, size_t image_size) {
    std::ostringstream why;
    if (board.timed_out) why << "hung; ";
    if (board.status != 0) why << "exit status " << board.status << "; ";
    if (board.out.find("\t\tAPP VERSION: \t\t07040300\n") == std::string::npos)
        why << "no old version line; ";
    const std::string updated = "\t\tAPP VERSION: \t\t07040301\n\rUPDATE";
    // Empty output already fails the find, so back() is not reached. The last test demands that
    // the output ends in "OK" and a newline.
    if (board.out.find(updated) == std::string::npos || board.out.back() != '\n' ||
        board.out.rfind("OK\n") != board.out.size() - 3)
        why << "no new version and UPDATE OK; ";
    why << checkFlashLog(board.flash_log, index, image_size);
    if (!why.str().empty()) why << "stderr: " << board.err;
    return why.str();
}

std::string checkFlashLog(const std::string& flash_log, size_t index, size_t image_size) {
    std::ostringstream why;
    size_t writes = 0, written = 0, installs = 0;
    const std::string img = boardImage(index, image_size);
    const unsigned long crc =
        ::crc32(0L, reinterpret_cast<const Bytef*>(img.data()), static_cast<uInt>(img.size()));
    // The length, CRC and both versions must stand together in the install line, which ties the
    // install to this board's image.
    const std::string install_tail = "len=" + std::to_string(image_size) + " crc32=" + hex32(crc) +
                                     " version 0x07040300 -> 0x07040301";
    std::istringstream in(flash_log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("write ", 0) == 0) {
            ++writes;
            written += std::stoul(line.substr(line.rfind("len=") + 4));
        } else if (line.rfind("install app ", 0) == 0) {
            ++installs;
            if (line.find(install_tail) == std::string::npos)
                why << "installed something else: " << line << "; ";
        }
    }
    // The division rounds up: 2048 bytes need (2048 + 47) / 48 = 43 writes, 42 full ones and one
    // of 32 bytes.
    if (writes != (image_size + kChunk - 1) / kChunk || written != image_size)
        why << writes << " writes of " << written << " bytes; ";
    // Catches a missing install as well as a repeated one.
    if (installs != 1) why << installs << " installs; ";
    return why.str();
}

}  // namespace ulx::testing
