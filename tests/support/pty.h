// A pseudo-terminal pair for tests and benchmarks, in the kernel's default (cooked) state: the code under test opens the
// device path (the slave side), the test plays the peer on the master side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ulx::testing {

class PtyPair {
  public:
    PtyPair();  // throws std::runtime_error when no pseudo-terminal can be had
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }
    int slave() const { return slave_; }
    // Closes this side's hold on the device, so that the close of its last other holder
    // shows on the master as a hang-up.
    void closeSlave();
    // Closes the peer's end: the device side then reads a hang-up.
    void closeMaster();

    // Writes all of the bytes to the device side; false when the write fails.
    bool send(const std::vector<uint8_t>& bytes);
    // One byte from the device side, or nothing within the time.
    std::optional<uint8_t> byte(double timeout_s);
    // Up to n bytes: stops early when nothing more comes within timeout_s or the side closes.
    std::vector<uint8_t> receive(size_t n, double timeout_s = 5);
    // True once nobody holds the device side open any more (the master reads a hang-up).
    bool deviceClosed(double timeout_s = 5);

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A pair whose device side only the program under test holds open: its close shows on the
// master as a hang-up.
class DevicePty : public PtyPair {
  public:
    DevicePty() { closeSlave(); }
};

}  // namespace ulx::testing
