// update, se and bootloader: write an image into the board's staging flash, have the board
// install it, wait for it to come back and prove by version that it took.
#include "app/image_flows.h"

#include <filesystem>
#include <optional>
#include <string>

#include "app/flows.h"
#include "app/link.h"
#include "base/board_info.h"
#include "console/output.h"
#include "console/ulx_aux.h"
#include "cpc/adapters.h"
#include "open_thread/open_thread.h"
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

// The board through the endpoint the command uses.
class Board {
  public:
    Board(cpc::CpcClass& link, ImageCommand command)
        : command_(command), zigbee_transport_(link), thread_transport_(link) {
        if (command == ImageCommand::Bootloader) {
            thread_.emplace(thread_transport_);
        } else {
            zigbee_.emplace(valuesOf(command).ezsp_version, zigbee_transport_);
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
    cpc::ZigbeeCpcClass zigbee_transport_;
    cpc::OpenTredCpcClass thread_transport_;
    std::optional<zigbee::ZigbeeClass> zigbee_;
    std::optional<open_thread::OpenThreadClass> thread_;
};

// "\t\t<name>: \t\t%08llX"; which is "old" or "new".
void printVersion(const CommandValues& values, const char* which, uint64_t version) {
    output::version(values.version_name, which, version);
}

int fail(cpc::CpcClass& link) {
    link.disconnect();
    return kExitFailure;
}

}  // namespace

double rebootPause(ImageCommand command) {
    return command == ImageCommand::Bootloader ? 0.0 : 10.0;
}

int runImageFlow(const Args& args, ImageCommand command, double pause_s) {
    const CommandValues values = valuesOf(command);
    auto link = connect_cpc({args.device, static_cast<uint32_t>(args.baudrate), args.debug,
                             args.debug_format, args.debug_filename, args.key});
    if (!link) return kExitFailure;

    if (command == ImageCommand::Update && !link->conectZigbeeEndPoint()) return fail(*link);
    Board board(*link, command);
    if (!board.connect()) return fail(*link);

    std::error_code ec;
    auto path = std::filesystem::absolute(args.filename, ec);
    const std::string filename = ec ? args.filename : path.string();

    const auto before = board.boardInfo();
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
    // A bootloader container must be one, for the chip the board reports (unless --force).
    const ContainerCheck check{before->family_code, before->chip_code, args.force};
    const auto address =
        board.load(filename, min, max, page, static_cast<size_t>(args.chunk), check);
    if (!address) return fail(*link);
    if (!board.install(*address, *before)) return fail(*link);

    // rebootWait disconnects when the board does not come back.
    if (!rebootWait(*link, args.key, pause_s, 30.0, command == ImageCommand::Update)) {
        return kExitFailure;
    }
    if (!board.connect()) return fail(*link);
    const auto after = board.boardInfo();
    if (!after) return fail(*link);
    const uint64_t new_version = ((*after).*values.version).value_or(0);
    printVersion(values, "new", new_version);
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
