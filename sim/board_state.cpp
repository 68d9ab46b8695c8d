/*
 * Holds the board's shared state and decides what a flash write, an install request or a reset
 * does to it. Successful writes are joined into runs, which later give the length and checksum of
 * an image in the log and tell a soft reset whether there is something to install. Speed and radio
 * test requests are only remembered until softReset turns them into the action returned to the
 * caller, unless the speed is set to switch at once. restart then drops whatever was pending,
 * while the flash, the profile and the write history stay.
 */
#include "board_state.h"

#include <zlib.h>

#include <set>
#include <stdexcept>

namespace sim {

namespace {

// Pads to at least eight digits. Callers pass 32-bit values, which need ten characters and the
// terminator, so the 16-byte buffer holds them.
std::string hex32(uint64_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
    return buf;
}

const char* kindName(InstallKind kind) {
    switch (kind) {
        case InstallKind::Application:
            return "app";
        case InstallKind::SecureElement:
            return "se";
        case InstallKind::Bootloader:
            return "bootloader";
    }
    return "?";
}

}  // namespace

bool supportedBaud(uint32_t baud) {
    static const std::set<uint32_t> kRates = {9600,   19200,  38400,  57600,   115200,
                                              230400, 460800, 921600, 1000000, 2000000};
    return kRates.count(baud) != 0;
}

// The settings are copied, so the version changes made by installs stay in this object's own
// profile.
BoardState::BoardState(const BoardProfile& profile, uint32_t flash_size,
                       const InstallConfig& install, const UartConfig& uart,
                       const FlashConfig& flash, const RailConfig& rail)
    : profile_(profile),
      flash_(flash_size, flash.base),
      install_(install),
      uart_(uart),
      flash_config_(flash),
      rail_(rail) {
    if (!flash_config_.log.empty()) {
        log_ = std::fopen(flash_config_.log.c_str(), "a");
        if (!log_) throw std::invalid_argument("flash.log: cannot open " + flash_config_.log);
    }
}

BoardState::~BoardState() {
    if (log_) std::fclose(log_);
}

void BoardState::logLine(const std::string& text) {
    if (!log_) return;
    std::fputs(text.c_str(), log_);
    std::fputc('\n', log_);
    // Flushed line by line, so the log can be followed while the simulator runs and keeps its
    // lines if the process is killed.
    std::fflush(log_);
}

FlashWrite::Result BoardState::writeFlash(uint32_t address, const std::vector<uint8_t>& data,
                                          int endpoint) {
    FlashWrite w{address, static_cast<uint32_t>(data.size()), endpoint,
                 FlashWrite::Result::Written};
    std::string why;
    // The size of writes_ plus one is the number of the current request. Requests that failed
    // earlier count too: with refuse_from at 3 and two entries in the list, this one is refused
    // and so is each later one.
    if (flash_config_.refuse_from && writes_.size() + 1 >= *flash_config_.refuse_from) {
        w.result = FlashWrite::Result::Refused;
        why = " refused (write failed)";
    } else if (!flash_.write(address, data)) {
        w.result = FlashWrite::Result::Outside;
        why = " refused (outside the flash)";
    }
    writes_.push_back(w);
    logLine("write ep=" + std::to_string(endpoint) + " addr=" + hex32(address) +
            " len=" + std::to_string(data.size()) + why);
    if (w.result != FlashWrite::Result::Written) return w.result;
    // A write that starts where the last successful one ended extends its run. For example, 0x100
    // bytes at 0x78000 and then 0x80 bytes at 0x78100 give one run from 0x78000 to 0x78180. A
    // write elsewhere opens a new run, and a failed one has already returned and changes none.
    if (run_start_ && run_end_ && *run_end_ == address) {
        staged_runs_[*run_start_] = static_cast<uint64_t>(address) + data.size();
    } else {
        run_start_ = address;
        staged_runs_[address] = static_cast<uint64_t>(address) + data.size();
    }
    // Kept in 64 bits so that an end at 0x100000000 does not wrap to zero.
    run_end_ = static_cast<uint64_t>(address) + data.size();
    return w.result;
}

// Leaves the flash and the current run alone, but the added entry moves the count that refuse_from
// is compared with.
void BoardState::refuseFlashWrite(uint32_t address, uint32_t length, int endpoint,
                                  const std::string& why) {
    writes_.push_back({address, length, endpoint, FlashWrite::Result::Refused});
    logLine("write ep=" + std::to_string(endpoint) + " addr=" + hex32(address) +
            " len=" + std::to_string(length) + " refused (" + why + ")");
}

// Finds an image only by the first address of its run. After a restart the runs are gone though
// the flash is not, hence the other wording for an image that has no known length.
std::string BoardState::describeImage(uint32_t address) const {
    const auto run = staged_runs_.find(address);
    if (run == staged_runs_.end())
        return " addr=" + hex32(address) + " (written before the last start)";
    const uint32_t length = static_cast<uint32_t>(run->second - address);
    const auto bytes = flash_.read(address, length);
    uLong crc = crc32(0L, Z_NULL, 0);
    if (bytes && !bytes->empty()) crc = crc32(crc, bytes->data(), static_cast<uInt>(bytes->size()));
    return " addr=" + hex32(address) + " len=" + std::to_string(length) + " crc32=" + hex32(crc);
}

// Raises the version for Vanish as well as New. With no version configured, 0x07040300 becomes
// 0x07040301.
void BoardState::applyInstall(InstallKind kind) {
    if (install_.result == InstallConfig::Result::Same) return;
    switch (kind) {
        case InstallKind::Application:
            profile_.sdk_version = install_.sdk_version.value_or(profile_.sdk_version + 1);
            break;
        case InstallKind::SecureElement:
            profile_.se_version = install_.se_version.value_or(profile_.se_version + 1);
            break;
        case InstallKind::Bootloader:
            profile_.bootloader_version =
                install_.bootloader_version.value_or(profile_.bootloader_version + 1);
            break;
    }
}

// Changes the reported version at once but does not restart the board: the caller gets the action
// to carry out, and the runs remain until restart. Both refusals return before anything but the
// log has changed.
std::optional<BoardAction> BoardState::install(InstallKind kind, uint32_t address, int endpoint) {
    const std::string head =
        std::string("install ") + kindName(kind) + " ep=" + std::to_string(endpoint);
    if (install_.result == InstallConfig::Result::Refuse) {
        logLine(head + " addr=" + hex32(address) + " refused (install.result=refuse)");
        return std::nullopt;
    }
    // The bootloader checks the staged image before it takes it; an erased start is no image.
    if (!flash_.written(address)) {
        logLine(head + " addr=" + hex32(address) + " refused (nothing staged there)");
        return std::nullopt;
    }
    const std::string image = describeImage(address);
    // Must be read before applyInstall overwrites it, as the log line shows both versions.
    const uint32_t before = version(kind);
    applyInstall(kind);
    logLine(head + image + " version " + hex32(before) + " -> " + hex32(version(kind)) +
            (install_.result == InstallConfig::Result::Vanish ? " (never comes back)" : ""));
    return install_.result == InstallConfig::Result::Vanish ? BoardAction::Vanish
                                                            : BoardAction::Reboot;
}

uint32_t BoardState::version(InstallKind kind) const {
    switch (kind) {
        case InstallKind::Application:
            return profile_.sdk_version;
        case InstallKind::SecureElement:
            return profile_.se_version;
        case InstallKind::Bootloader:
            return profile_.bootloader_version;
    }
    return 0;
}

// Zero is refused even when any speed is allowed, because a zero in pending_baud_ means that no
// change is waiting.
bool BoardState::requestBaud(uint32_t baud, bool* now) {
    *now = false;
    if (uart_.refuse || uart_.refused.count(baud) != 0 || baud == 0 ||
        (!uart_.any && !supportedBaud(baud))) {
        return false;
    }
    if (uart_.stay) return true;  // taken, and never used
    if (uart_.apply_now) {
        *now = true;
        // Drops a speed still waiting, so the next soft reset does not switch a second time.
        pending_baud_ = 0;
    } else {
        pending_baud_ = baud;
    }
    return true;
}

// A later accepted request replaces the earlier one; a refused request leaves it in place.
bool BoardState::requestRailTest(const RailTest& test) {
    if (rail_.refuse || test.mode < 1 || test.mode > 5) return false;
    pending_rail_ = test;
    return true;
}

// A radio test comes first and returns early, so that reset neither installs a staged image nor
// switches the speed. Otherwise the install is handled before the speed, since its outcome decides
// whether the board comes back at all.
BoardNext BoardState::softReset(int endpoint) {
    BoardNext reply;
    reply.action = BoardAction::Reboot;
    if (pending_rail_) {
        // The board starts again into the radio test.
        reply.action = BoardAction::RailTest;
        reply.rail = *pending_rail_;
        logLine("reset ep=" + std::to_string(endpoint) + " into a RAIL test");
        return reply;
    }
    // Boards without a staging window install what was staged at the fallback address when
    // they start.
    if (install_.on_reset && staged_runs_.count(kFallbackStagingAddress) != 0 &&
        install_.result != InstallConfig::Result::Refuse) {
        // The condition looks at the runs, not at the flash, so an image is installed here only if
        // a run began at 0x78000 since the last start. Once restart has cleared the runs, a
        // further reset does not install it again.
        const std::string image = describeImage(kFallbackStagingAddress);
        const uint32_t before = profile_.sdk_version;
        applyInstall(InstallKind::Application);
        logLine("install app ep=" + std::to_string(endpoint) + image + " version " + hex32(before) +
                " -> " + hex32(profile_.sdk_version) + " (soft reset)" +
                (install_.result == InstallConfig::Result::Vanish ? " (never comes back)" : ""));
        if (install_.result == InstallConfig::Result::Vanish) reply.action = BoardAction::Vanish;
    } else {
        logLine("reset ep=" + std::to_string(endpoint));
    }
    if (pending_baud_ != 0 && reply.action == BoardAction::Reboot) {
        // The new speed takes effect as the board starts again.
        reply.action = BoardAction::SetBaud;
        // Copied before restart, which sets pending_baud_ back to zero. After Vanish this step is
        // skipped.
        reply.baud = pending_baud_;
        restart();
    }
    return reply;
}

// writes_ is kept on purpose, as refuse_from counts from power-on and not from the last start.
void BoardState::restart() {
    staged_runs_.clear();
    run_start_.reset();
    run_end_.reset();
    pending_baud_ = 0;
    pending_rail_.reset();
    ++epoch_;
}

}  // namespace sim
