// Running the built programs from tests: a command with captured output and a hang guard, a
// program in the background, and the board simulator served on a pseudo-terminal.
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
// Path of a file of the source tree ("tests/peers/ash_peer.js").
std::string sourcePath(const std::string& relative);

// The tool under test. Normally the Linux build's ulx_cpc. With ULX_TEST_WINDOWS_TOOL naming a
// Windows build's ulx_cpc.exe (and WINEPREFIX a Wine prefix with a running wineserver), every
// command whose program is binPath("ulx_cpc") runs that program under Wine (ULX_TEST_WINE, else
// /usr/lib/wine/wine64) instead: a pseudo-terminal /dev/pts/N in its arguments (not one a bridge
// serves, /dev/pts/N@host) becomes COM<N+1>,
// a link in the prefix's dosdevices, and in what the tool prints the COM names it was given
// read as their devices again, so that one test serves both programs.
bool windowsTool();
// A device's name as the tool under test knows it (COM<N+1> for the Windows tool).
std::string toolDeviceName(const std::string& device);
// Text the tool wrote (a keys file), with the device names put back as the test knows them.
std::string fromToolNames(const std::string& text);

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

// A program in the background: standard input from /dev/null, standard output on a pipe read
// here as it comes, standard error appended to err_file (or shared with the caller when it is
// empty). A process still running when the object goes is killed and reaped.
class Background {
  public:
    explicit Background(const std::vector<std::string>& argv, const std::string& err_file = "");
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    // Everything read from the standard output so far.
    const std::string& out() const { return out_; }
    // Reads until the output holds `text` (true) or the time is up / the output ends (false).
    bool readUntil(const std::string& text, double timeout_s);
    // Stops reading: what the program writes later goes nowhere.
    void closeOutput();
    void signal(int sig);
    // Reads the output to its end and reaps the process: its exit status, 128 + signal when
    // it was killed, -1 when it did not end within the time (it is then left running).
    int wait(double timeout_s);
    // True while the process has not ended.
    bool running();
    // SIGTERM, and SIGKILL when it has not ended after `grace_s`; then reaped.
    void stop(double grace_s = 1);

  private:
    bool readSome(int timeout_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string raw_out_;  // as the program wrote it
    std::string out_;
};

// The simulator in the background; its device path is read from its first output line.
class Simulator {
  public:
    explicit Simulator(const std::vector<std::string>& options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    const std::string& device() const { return device_; }
    bool running() { return process_.running(); }
    void stop() { process_.stop(); }
    pid_t pid() const { return process_.pid(); }

  private:
    Background process_;
    std::string device_;
};

// `ulx_cpc ARGS...` in UTC, with ENV added to the environment; the time limit only guards
// against a hang.
RunResult runTool(const std::vector<std::string>& args, double timeout_s = 90,
                  const std::vector<std::string>& env = {});
// `ulx_cpc info -d DEVICE EXTRA...` in UTC, with ENV added to the environment.
RunResult runInfo(const std::string& device, const std::vector<std::string>& extra = {},
                  const std::vector<std::string>& env = {});

std::string readFile(const std::string& path);
// Writes the text to the file, with the given permissions; returns the path.
std::string writeFile(const std::string& path, const std::string& content, mode_t mode = 0600);
// An image file of the given size for the image commands (bytes that are no container); returns
// the path.
std::string writeImageFile(const std::string& path, size_t size);

}  // namespace ulx::testing
