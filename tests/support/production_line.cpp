/*
 * Sets up simulated boards and bridges, then runs ulx_cpc against them while measuring time,
 * processor use and memory. The constructor writes the image, starts the simulators, then the
 * bridges that need the simulators' device paths, and last builds the device names. A failed start
 * is kept in error_ and leaves devices_ empty, so callers check error() first. During a run a
 * second thread samples /proc, while the total processor time comes from the kernel's account of
 * reaped children.
 */
#include "support/production_line.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/parallel_boards.h"

namespace ulx::testing {

// Each simulator of the line gets this as its --bound-key.
const char* const kLineKey = "00112233445566778899AABBCCDDEEFF";

namespace {

using Clock = std::chrono::steady_clock;

// The kernel adds a child's time here only once it has been waited for, so a difference of two
// calls is complete only after the reaping.
double childrenCpu() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Parent process id and resident memory (KiB) of a process, from /proc.
bool processInfo(const std::string& pid, long long& ppid, long long& rss_kib) {
    std::ifstream in("/proc/" + pid + "/status");
    bool have_ppid = false;
    // Some processes, such as kernel threads, have no VmRSS line and count as 0.
    rss_kib = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("PPid:", 0) == 0) {
            ppid = std::stoll(line.substr(5));
            have_ppid = true;
        } else if (line.rfind("VmRSS:", 0) == 0) {
            rss_kib = std::stoll(line.substr(6));
        }
    }
    // False also when the process went away between the listing of /proc and this read.
    return have_ppid;
}

// Resident memory of the process and of its children together.
long long treeRss(pid_t root) {
    long long sum = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        long long ppid = 0, rss = 0;
        if (!processInfo(e->d_name, ppid, rss)) continue;
        // Only the root and its direct children are added; pages they share are counted once for
        // each.
        if (std::stoll(e->d_name) == root || ppid == root) sum += rss;
    }
    ::closedir(proc);
    return sum;
}

// Processor time of the process itself (not of its children), in seconds.
double ownCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return 0;
    // The program name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last one.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // The text now starts at field 3, so skipping 11 fields leads to 14 and 15, the user and
    // system time in clock ticks. At 100 ticks a second, 250 ticks are 2.5 s.
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

ProductionLine::ProductionLine(const ProductionLineOptions& o) : options_(o) {
    {
        // The inner scope closes the file, so the image is complete on disk before anything can
        // use it.
        std::ofstream out(image(), std::ios::binary);
        out << boardImage(0, o.image_size);
    }
    // Boards are numbered with the local ones first, then the bridged ones.
    const size_t boards = o.local + o.bridged;
    try {
        for (size_t i = 0; i < boards; ++i) {
            std::vector<std::string> options{
                "--bound-key", kLineKey,
                "--baud",      std::to_string(o.baud),
                "--set",       "flash.log=" + dir_.file("flash" + std::to_string(i) + ".log")};
            if (o.paced) options.push_back("--paced");
            const auto extra = o.board_options.find(i);
            if (extra != o.board_options.end()) {
                options.insert(options.end(), extra->second.begin(), extra->second.end());
            }
            sims_.push_back(std::make_unique<Simulator>(options));
        }
    } catch (const std::exception& e) {
        error_ = e.what();
        return;
    }
    // Bridged boards need at least one bridge, even when the options ask for none; this also keeps
    // the modulo below from dividing by zero.
    const size_t bridges = o.bridged == 0 ? 0 : std::max<size_t>(1, o.bridges);
    for (size_t k = 0; k < bridges; ++k) {
        std::vector<std::string> options{"--port", "0", "--max-clients", "64"};
        // Bridges take the boards in turn: with 2 local boards, 5 bridged and 2 bridges, bridge 0
        // allows boards 2, 4 and 6, bridge 1 boards 3 and 5. The address lookup below must use the
        // same rule: board 5 gives (5 - 2) % 2 = 1.
        for (size_t i = o.local + k; i < boards; i += bridges) {
            options.insert(options.end(), {"--allow", sims_[i]->device()});
        }
        bridges_.push_back(std::make_unique<BridgeProgram>(options));
        if (bridges_.back()->address().empty()) {
            error_ = "ulx_bridge did not start";
            return;
        }
    }
    for (size_t i = 0; i < boards; ++i) {
        std::string name = sims_[i]->device();
        if (i >= o.local) name += "@" + bridges_[(i - o.local) % bridges]->address();
        devices_.push_back(name);
    }
}

// Members go in reverse order of declaration: bridges before the simulators they serve, and the
// scratch directory with the flash logs after both.
ProductionLine::~ProductionLine() = default;

std::string ProductionLine::flashLog(size_t board) const {
    return readFile(dir_.file("flash" + std::to_string(board) + ".log"));
}

std::vector<std::string> ProductionLine::deviceArguments() const {
    std::vector<std::string> words;
    for (const auto& d : devices_) words.insert(words.end(), {"-d", d});
    return words;
}

LineRun ProductionLine::run(const std::vector<std::string>& arguments, double bound_s) const {
    LineRun result;
    std::vector<std::string> argv{binPath("ulx_cpc")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Declared before the tool, so the directory outlives the process that writes its error file
    // there.
    const TempDir errors;
    const double cpu0 = childrenCpu();
    const auto start = Clock::now();
    Background tool(argv, errors.file("err"));
    std::atomic<bool> running{true};
    // Both are written by the sampler thread alone and read only after the join, so they need no
    // lock.
    long long peak = 0;
    double own = 0;
    std::thread sampler([&] {
        while (running) {
            peak = std::max(peak, treeRss(tool.pid()));
            // ownCpu gives 0 once the process is gone; the maximum keeps the last real reading.
            own = std::max(own, ownCpu(tool.pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    result.status = tool.wait(bound_s);
    running = false;
    sampler.join();
    // A real exit status is not negative, so -1 stands for the time limit here.
    if (result.status == -1) {
        result.timed_out = true;
        tool.stop();
    }
    result.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    // Taken after wait() or stop() has reaped the tool, or its time would be missing.
    result.cpu_s = childrenCpu() - cpu0;
    result.peak_rss_kib = static_cast<double>(peak);
    result.own_cpu_s = own;
    result.out = tool.out();
    result.err = readFile(errors.file("err"));
    return result;
}

std::vector<std::string> eventsOf(const std::string& out, const std::string& device) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // With exceptions off, a line that is not JSON gives a discarded value, which is no object
        // and is passed over.
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("device", "") == device) lines.push_back(line);
    }
    return lines;
}

}  // namespace ulx::testing
