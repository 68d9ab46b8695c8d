// update, se and bootloader: write an image into the board's staging flash, have the board
// install it, wait for it to come back and prove by version that it took.
#include "app/image_flows.h"

#include <filesystem>
#include <optional>
#include <string>

#include "app/board_link.h"
#include "app/flows.h"
#include "app/link.h"
#include "app/transfer_speed.h"
#include "base/board_info.h"
#include "console/interrupt_note.h"
#include "console/output.h"
#include "console/ulx_aux.h"
#include "open_thread/open_thread.h"
#include "platform/interrupts.h"
#include "zigbee/zigbee.h"

namespace ulx::app {
namespace {

struct CommandValues {
    uint8_t ezsp_version;      // 0: the OpenThread endpoint
    const char* version_name;  // the label of the version line
    std::optional<uint64_t> BoardInfo::*version;
};

CommandValues valuesOf(ImageCommand command) {
    switch (command) {
        case ImageCommand::Update:
            return {13, "APP VERSION", &BoardInfo::sdk_version};
        case ImageCommand::Se:
            return {12, "SE VERSION", &BoardInfo::se_version};
        case ImageCommand::Bootloader:
            break;
    }
    return {0, "BOOTLOADER VERSION", &BoardInfo::bootloader_version};
}

// The board through the co-processor the command uses (the link reaches it: checked before
// the run).
class Board {
  public:
    Board(BoardLink& link, ImageCommand command) : command_(command) {
        if (command == ImageCommand::Bootloader) {
            thread_.emplace(*link.openThread());
        } else {
            zigbee_.emplace(valuesOf(command).ezsp_version, *link.zigbee());
        }
    }

    // EZSP reset and version handshake; the OpenThread endpoint needs nothing.
    bool connect() { return !zigbee_ || zigbee_->connect(kPlaceholderPortName); }

    // The board record, asked for twice: the first answer after a start may be stale.
    std::optional<BoardInfo> boardInfo() {
        if (zigbee_) {
            zigbee_->getBoardInfo();
            return zigbee_->getBoardInfo();
        }
        thread_->getBoardInfo();
        return thread_->getBoardInfo();
    }

    std::optional<uint32_t> load(const std::string& filename, std::optional<uint64_t> min,
                                 std::optional<uint64_t> max, std::optional<uint64_t> page,
                                 size_t chunk, const ContainerCheck& check) {
        if (zigbee_) {
            return zigbee_->loadFileFunc(filename, kStagingAddress, min, max, page, false, chunk);
        }
        return thread_->loadFileFunc(filename, kStagingAddress, min, max, page, true, check);
    }

    // The install request; false only when the flow must stop here.
    bool install(uint32_t address, const BoardInfo& info) {
        switch (command_) {
            case ImageCommand::Update:
                // The board's answer is not used: it restarts to install the image.
                if (info.image_base_min && info.image_base_max) {
                    zigbee_->update(address);
                } else {
                    zigbee_->softReset();
                }
                return true;
            case ImageCommand::Se:
                zigbee_->se(address);
                return true;
            case ImageCommand::Bootloader:
                return thread_->bootloader(address);
        }
        return false;
    }

  private:
    ImageCommand command_;
    std::optional<zigbee::ZigbeeClass> zigbee_;
    std::optional<open_thread::OpenThreadClass> thread_;
};

// "\t\t<name>: \t\t%08llX"; which is "old" or "new".
void printVersion(const CommandValues& values, const char* which, uint64_t version) {
    output::version(values.version_name, which, version);
}

int fail(BoardLink& link) {
    link.disconnect();
    return kExitFailure;
}

}  // namespace

double rebootPause(ImageCommand command) {
    return command == ImageCommand::Bootloader ? 0.0 : 10.0;
}

int runImageFlow(const Args& args, ImageCommand command, double pause_s) {
    const CommandValues values = valuesOf(command);
    const std::string shown = printableText(args.device);
    setInterruptNote("ulx_cpc",
                     "interrupted before the install: nothing was installed, the board keeps its "
                     "old image");
    // --transfer-speed: the board is moved for the write and brought back before the end.
    std::string key = args.key;  // the binding key in force
    std::optional<TransferSpeed> transfer;
    if (!args.transfer_speed.empty()) {
        transfer.emplace(args, key);
        transfer->checkHost();
    }
    LinkOptions options{args.device,         static_cast<uint32_t>(args.baudrate),
                        args.debug,          args.debug_format,
                        args.debug_filename, args.key};
    // The transfer speed's steps are CPC's (refused with a direct link before the run).
    auto link = transfer ? cpcBoardLink(connectKeepingKey(std::move(options), key))
                         : openBoardLink(options, linkKindFromName(args.link).value_or(LinkKind::Cpc));
    if (!link) return kExitFailure;

    if (command == ImageCommand::Update && !link->openZigbeeEndpoint()) return fail(*link);
    std::optional<Board> board(std::in_place, *link, command);
    if (!board->connect()) return fail(*link);

    std::error_code ec;
    auto path = std::filesystem::absolute(args.filename, ec);
    const std::string filename = ec ? args.filename : path.string();

    const auto before = board->boardInfo();
    if (!before) return fail(*link);
    const uint64_t old_version = ((*before).*values.version).value_or(0);
    printVersion(values, "old", old_version);

    // The window goes to the loader whole or not at all; in update an older bootloader cannot
    // take an image from the window.
    std::optional<uint64_t> min, max, page;
    const bool window = before->image_base_min && before->image_base_max && before->page_size;
    const bool old_bootloader =
        command == ImageCommand::Update &&
        before->bootloader_version.value_or(0) < kPlacementBootloaderVersion;
    if (window && !old_bootloader) {
        min = before->image_base_min;
        max = before->image_base_max;
        page = before->page_size;
    }

    // From the speed request on, a signal stops the run at its next step and the board is
    // brought back first.
    std::optional<platform::StopCatcher> hold;
    const auto stopped = [] { return platform::StopCatcher::caught() != 0; };
    const auto endEarly = [&] {
        return transfer ? transfer->endEarly(takeCpc(std::move(link))) : fail(*link);
    };
    if (transfer) {
        hold.emplace(platform::StopCatcher::Stops::AndHangUp);
        link = cpcBoardLink(transfer->switchUp(takeCpc(std::move(link))));
        if (!link) return kExitFailure;
        // A new link, and the NCP has spoken another EZSP version meanwhile.
        board.emplace(*link, command);
        if (!board->connect() || stopped()) return endEarly();
    }

    // A bootloader container must be one, for the chip the board reports (unless --force).
    const ContainerCheck check{before->family_code, before->chip_code, args.force};
    const auto address =
        board->load(filename, min, max, page, static_cast<size_t>(args.chunk), check);
    if (!address) return endEarly();
    setInterruptNote("ulx_cpc",
                     "interrupted after the install was asked for: wait for the board to restart, "
                     "then run `ulx_cpc info -d " + shown + "`");
    if (!board->install(*address, *before)) return endEarly();

    const bool update_message = command == ImageCommand::Update;
    if (!transfer) {
        // rebootWait disconnects when the board does not come back.
        if (!link->rebootWait(args.key, pause_s, 30.0, update_message)) return kExitFailure;
    } else {
        if (!awaitRestart(*link->cpc(), pause_s, 30.0)) {
            // A restart may bring the board back at its own speed.
            link->disconnect();
            link = cpcBoardLink(transfer->findAtOldSpeed());
            if (!link) {
                rebootTimedOut(nullptr, update_message);
                transfer->reportLost();
                return kExitFailure;
            }
        } else if (!secureKeepingKey(*link->cpc(), key)) {
            return endEarly();
        }
        board.emplace(*link, command);
        if (stopped()) return endEarly();
    }
    if (!board->connect()) return endEarly();
    const auto after = board->boardInfo();
    if (!after) return endEarly();
    const uint64_t new_version = ((*after).*values.version).value_or(0);
    printVersion(values, "new", new_version);
    if (transfer) {
        link = cpcBoardLink(transfer->switchBack(takeCpc(std::move(link))));
        if (!link) return kExitFailure;
    }
    if (old_version >= new_version) {
        finallizeStepStatus("", "NOT UPDATE");
        return fail(*link);
    }
    finallizeStepStatus("UPDATE", "OK");
    link->disconnect();
    return 0;
}

int updateFunc(const Args& args) {
    return runImageFlow(args, ImageCommand::Update, rebootPause(ImageCommand::Update));
}

int seFunc(const Args& args) {
    return runImageFlow(args, ImageCommand::Se, rebootPause(ImageCommand::Se));
}

int bootloaderFunc(const Args& args) {
    return runImageFlow(args, ImageCommand::Bootloader, rebootPause(ImageCommand::Bootloader));
}

}  // namespace ulx::app
