// A production line in miniature for one command on many boards: simulated boards, some on
// local pseudo-terminals and some behind ulx_bridge instances on loopback, and one `ulx_cpc`
// run over all of them. Used by the end-to-end tests of the many-board runner and by
// bench_production_line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/bridge_support.h"
#include "support/process.h"

namespace ulx::testing {

struct ProductionLineOptions {
    size_t local = 8;    // boards on a local device
    size_t bridged = 0;  // boards behind the bridges, spread over them in turn
    size_t bridges = 2;
    size_t image_size = 2000;
    uint32_t baud = 115200;
    bool paced = true;
    // Extra simulator options of board i (faults, settings).
    std::map<size_t, std::vector<std::string>> board_options;
};

// What one run of the tool over the line gave.
struct LineRun {
    int status = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
    double wall_s = 0;
    double cpu_s = 0;         // processor time of the tool's processes, user + system
    double peak_rss_kib = 0;  // highest sum of their resident memory seen while it ran
    double own_cpu_s = 0;     // processor time of the started process alone (the last seen)
};

class ProductionLine {
  public:
    // Starts the boards (bound to kLineKey, a flash log each) and the bridges; error() says
    // what did not start.
    explicit ProductionLine(const ProductionLineOptions& options);
    ~ProductionLine();

    const std::string& error() const { return error_; }
    // The device names to give the tool: paths, and device@host:port for the bridged boards.
    const std::vector<std::string>& devices() const { return devices_; }
    // The image file (board 0's image of ProductionLineOptions::image_size bytes).
    std::string image() const { return dir_.file("app.bin"); }
    std::string flashLog(size_t board) const;
    Simulator& board(size_t i) { return *sims_[i]; }
    const TempDir& dir() const { return dir_; }

    // ulx_cpc with the arguments, over no board unless the arguments name them; standard
    // output and error captured, processor time and memory of the tool's processes measured.
    LineRun run(const std::vector<std::string>& arguments, double bound_s = 120) const;
    // "-d DEV" for every board of the line.
    std::vector<std::string> deviceArguments() const;

  private:
    ProductionLineOptions options_;
    TempDir dir_;
    std::vector<std::unique_ptr<Simulator>> sims_;
    std::vector<std::unique_ptr<BridgeProgram>> bridges_;
    std::vector<std::string> devices_;
    std::string error_;
};

extern const char* const kLineKey;

// The lines of a JSON event stream of one device (the "device" field), in order.
std::vector<std::string> eventsOf(const std::string& out, const std::string& device);

}  // namespace ulx::testing
