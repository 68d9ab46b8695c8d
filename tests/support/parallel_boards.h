// A production line in miniature: several simulated boards, each on its own pseudo-terminal,
// and one `ulx_cpc update` process per board, all started at once. Every board has its own
// folder (image file, flash log, error output); nothing is shared between the runs.
// Used by the end-to-end test of parallel updates and by the parallel-update benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ulx::testing {

struct ParallelUpdateOptions {
    size_t boards = 8;
    size_t image_size = 2048;
    uint32_t baud = 115200;
    bool paced = true;        // the simulators pace their lines like a UART at `baud`
    double bound_s = 120;     // hang guard for each update process
    bool sample_cpu = false;  // sample the host's CPU use while the updates run
};

struct BoardUpdate {
    int status = -1;
    bool timed_out = false;
    std::string out;        // the tool's standard output
    std::string err;        // its standard error
    std::string flash_log;  // the board's flash log
    double wall_s = 0;      // this update, start to end
};

struct ParallelUpdateResult {
    std::vector<BoardUpdate> boards;
    double wall_s = 0;         // first start to last end
    double peak_host_cpu = 0;  // highest share of all the host's cores in use (0..1)
    double mean_host_cpu = 0;  // mean share over the run
    unsigned host_cores = 0;
    // The same for the processes of this run only (simulators and update processes), from
    // their processor time in /proc: what the production run itself asks of the host.
    double peak_run_cpu = 0;
    double children_cpu_s = 0;    // processor time of the update processes, user + system
    double simulators_cpu_s = 0;  // processor time of the simulators over their whole life
    std::string error;            // set when the boards could not be started
};

// Starts the simulators (bound boards with a flash log each), then all update processes at
// once, waits for them all and stops the simulators.
ParallelUpdateResult runParallelUpdates(const ParallelUpdateOptions& options);

// The image of the board at `index` in a run (each board gets one of its own).
std::string boardImage(size_t index, size_t size);

// Empty when a board's flash log holds the whole image of board `index` written in flash writes
// of 48 bytes, and one install of it with the new version; otherwise what was wrong.
std::string checkFlashLog(const std::string& flash_log, size_t index, size_t image_size);

// Empty when the update of one board went as a good update goes: exit status 0, the old and
// the new application version, "UPDATE" "OK", and a flash log that holds the whole image and
// one install of it with the new version; otherwise what was wrong.
// `index` is the board's place in the run (each board gets an image of its own).
std::string checkBoardUpdate(const BoardUpdate& board, size_t index, size_t image_size);

}  // namespace ulx::testing
