#include "board_state.h"

namespace sim {

bool supportedBaud(uint32_t baud) {
    static const std::set<uint32_t> kRates = {9600,   19200,  38400,  57600,   115200,
                                              230400, 460800, 921600, 1000000, 2000000};
    return kRates.count(baud) != 0;
}

BoardState::BoardState(const BoardProfile& profile, uint32_t flash_size,
                       const InstallConfig& install, const UartConfig& uart, const RailConfig& rail)
    : profile_(profile), flash_(flash_size), install_(install), uart_(uart), rail_(rail) {}

bool BoardState::writeFlash(uint32_t address, const std::vector<uint8_t>& data) {
    if (!flash_.write(address, data)) return false;
    if (!run_end_ || *run_end_ != address) staged_starts_.insert(address);
    run_end_ = static_cast<uint64_t>(address) + data.size();
    return true;
}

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

std::optional<BoardAction> BoardState::install(InstallKind kind, uint32_t address) {
    if (install_.result == InstallConfig::Result::Refuse) return std::nullopt;
    // The bootloader checks the staged image before it takes it; an erased start is no image.
    if (!flash_.written(address)) return std::nullopt;
    applyInstall(kind);
    return install_.result == InstallConfig::Result::Vanish ? BoardAction::Vanish
                                                            : BoardAction::Reboot;
}

bool BoardState::requestBaud(uint32_t baud, bool* now) {
    *now = false;
    if (uart_.refuse || baud == 0 || (!uart_.any && !supportedBaud(baud))) return false;
    if (uart_.stay) return true;  // taken, and never used
    if (uart_.apply_now) {
        *now = true;
        pending_baud_ = 0;
    } else {
        pending_baud_ = baud;
    }
    return true;
}

bool BoardState::requestRailTest(const RailTest& test) {
    if (rail_.refuse || test.mode < 1 || test.mode > 5) return false;
    pending_rail_ = test;
    return true;
}

CoprocessorReply BoardState::softReset() {
    CoprocessorReply reply;
    reply.action = BoardAction::Reboot;
    if (pending_rail_) {
        // The board starts again into the radio test.
        reply.action = BoardAction::RailTest;
        reply.rail = *pending_rail_;
        return reply;
    }
    // Boards without a staging window install what was staged at the fallback address when
    // they start.
    if (install_.on_reset && staged_starts_.count(kFallbackStagingAddress) != 0 &&
        install_.result != InstallConfig::Result::Refuse) {
        applyInstall(InstallKind::Application);
        if (install_.result == InstallConfig::Result::Vanish) reply.action = BoardAction::Vanish;
    }
    if (pending_baud_ != 0 && reply.action == BoardAction::Reboot) {
        // The new speed takes effect as the board starts again.
        reply.action = BoardAction::SetBaud;
        reply.baud = pending_baud_;
        restart();
    }
    return reply;
}

void BoardState::restart() {
    staged_starts_.clear();
    run_end_.reset();
    pending_baud_ = 0;
    pending_rail_.reset();
    ++epoch_;
}

}  // namespace sim
