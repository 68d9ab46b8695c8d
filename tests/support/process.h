// Running the built programs from tests: a command with captured output and a hang guard,
// and the board simulator served on a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ulx::testing {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Runs argv[0] with the arguments; kills it after timeout_s seconds (a hang guard only).
RunResult run(const std::vector<std::string>& argv, double timeout_s = 60,
              const std::vector<std::string>& extra_env = {});

// Path of a program built next to the tests ("ulx_cpc", "ulx_board_sim", ...).
std::string binPath(const std::string& name);

// A unique scratch directory, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The simulator in the background; its device path is read from its first output line.
class Simulator {
  public:
    explicit Simulator(const std::vector<std::string>& options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    const std::string& device() const { return device_; }
    bool running();
    void stop();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::string device_;
};

std::string readFile(const std::string& path);

}  // namespace ulx::testing
