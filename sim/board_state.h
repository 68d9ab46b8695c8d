// State the two co-processors share, as on the real chip: the board record, the flash, the
// staged images and the pending UART speed. Install requests and resets go through here so
// that both endpoints see the same board afterwards.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board_record.h"
#include "coprocessor.h"
#include "flash.h"
#include "sapi_board.h"

namespace sim {

enum class InstallKind { Application, SecureElement, Bootloader };

struct InstallConfig {
    enum class Result {
        New,     // the board restarts running the new image (a new version)
        Same,    // the board restarts but still reports the old version
        Vanish,  // the board restarts and never answers again
        Refuse,  // the board refuses the request and keeps running
    };
    Result result = Result::New;
    // Versions reported after an install; unset means the old version plus one.
    std::optional<uint32_t> sdk_version;
    std::optional<uint32_t> se_version;
    std::optional<uint32_t> bootloader_version;
    // A restart installs an application staged at the fallback address since the last start.
    bool on_reset = true;
};

struct FlashConfig {
    // File the flash log is appended to, one line per write and install request ("": none).
    std::string log;
    // The n-th flash write request since power-on (counted from 1) and every later one fail.
    std::optional<uint64_t> refuse_from;
    // Address of the flash's first byte (a chip that maps its flash at an absolute address).
    uint32_t base = 0;
};

// One flash write request as the board saw it.
struct FlashWrite {
    enum class Result { Written, Outside, Refused };
    uint32_t address = 0;
    uint32_t length = 0;
    int endpoint = 0;
    Result result = Result::Written;
};

struct UartConfig {
    bool apply_now = false;  // switch right after the reply, not at the next soft reset
    bool refuse = false;         // refuse every speed
    std::set<uint32_t> refused;  // refuse these speeds
    bool stay = false;       // accept a speed but keep running at the old one
    bool any = false;        // accept any speed, also one no host driver can set
};

// Standard speeds the board's UART can run at.
bool supportedBaud(uint32_t baud);

// Flash address where images go when the board gives no staging window.
inline constexpr uint32_t kFallbackStagingAddress = 0x78000;

class BoardState {
  public:
    BoardState(const BoardProfile& profile, uint32_t flash_size, const InstallConfig& install,
               const UartConfig& uart, const FlashConfig& flash = {}, const RailConfig& rail = {});
    ~BoardState();
    BoardState(const BoardState&) = delete;
    BoardState& operator=(const BoardState&) = delete;

    const BoardProfile& profile() const { return profile_; }
    FlashModel& flash() { return flash_; }

    // Writes flash for a host request through the co-processor on `endpoint`; nothing is
    // written when the range leaves the flash or the board is set to refuse the write.
    FlashWrite::Result writeFlash(uint32_t address, const std::vector<uint8_t>& data, int endpoint);
    // A write request that the co-processor on `endpoint` refused before it reached the
    // flash: counted and logged like the others, with the reason.
    void refuseFlashWrite(uint32_t address, uint32_t length, int endpoint, const std::string& why);
    // Every flash write request since power-on, in order.
    const std::vector<FlashWrite>& writeLog() const { return writes_; }
    // Installs the image staged at address. Empty when refused (nothing staged there, or the
    // board is set to refuse); otherwise the action that follows the reply.
    std::optional<BoardAction> install(InstallKind kind, uint32_t address, int endpoint);
    // Takes a new UART speed. False when refused; *now is set when the switch is immediate.
    bool requestBaud(uint32_t baud, bool* now);
    uint32_t pendingBaud() const { return pending_baud_; }
    // Takes a RAIL test request (it starts at the next soft reset). False when refused.
    bool requestRailTest(const RailTest& test);
    // The version an install of this kind changes, as the board reports it now.
    uint32_t version(InstallKind kind) const;
    // A soft reset requested by the host: the action and speed that follow the reply.
    BoardNext softReset(int endpoint);
    // The board has restarted: volatile state goes.
    void restart();
    // Counts restarts, so that each co-processor can drop its own volatile state.
    uint32_t epoch() const { return epoch_; }

  private:
    void applyInstall(InstallKind kind);
    // The log line of an install: where the image lies, how long it is and its CRC-32.
    std::string describeImage(uint32_t address) const;
    void logLine(const std::string& text);

    BoardProfile profile_;
    FlashModel flash_;
    InstallConfig install_;
    UartConfig uart_;
    FlashConfig flash_config_;
    std::FILE* log_ = nullptr;
    std::vector<FlashWrite> writes_;
    // Contiguous write runs since the last start: first address -> end address.
    std::map<uint32_t, uint64_t> staged_runs_;
    std::optional<uint32_t> run_start_;
    std::optional<uint64_t> run_end_;
    uint32_t pending_baud_ = 0;
    RailConfig rail_;
    std::optional<RailTest> pending_rail_;
    uint32_t epoch_ = 0;
};

}  // namespace sim
