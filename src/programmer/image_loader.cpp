#include "programmer/image_loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "console/logging.h"
#include "console/output.h"
#include "console/ulx_aux.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "programmer/message.h"
#include "programmer/sign.h"

namespace ulx {

Placement placeImage(uint64_t size, uint32_t fallback, std::optional<uint64_t> image_base_min,
                     std::optional<uint64_t> image_base_max, std::optional<uint64_t> page_size,
                     uint64_t address_space) {
    if (!image_base_min || !image_base_max || !page_size) {
        // Comparing with the space left avoids an overflowing sum, and the size test before it
        // keeps the subtraction from wrapping. With a 24-bit space and 0x1000 bytes, 0xFFF000 is
        // the highest fallback that passes.
        if (size > address_space || fallback > address_space - size) {
            return {std::nullopt, PlacementError::TooLarge};
        }
        return {fallback, PlacementError::None};
    }
    const uint64_t min = *image_base_min;
    const uint64_t max = *image_base_max;
    const uint64_t page = *page_size;
    // The window's end is exclusive, so max may equal address_space. An empty window (min equal to
    // max) passes here, and any non-empty image is then too large for it.
    if (min > max || max > address_space) return {std::nullopt, PlacementError::InvalidWindow};
    // Clearing the lowest set bit leaves zero only for a power of two: 0x2000 & 0x1FFF is 0, but
    // 0x1800 & 0x17FF is 0x1000. The rounding mask below depends on this.
    if (page == 0 || (page & (page - 1)) != 0) {
        return {std::nullopt, PlacementError::InvalidPageSize};
    }
    // Sizes stay far below 2^63, so the rounding cannot wrap.
    const uint64_t aligned = (size + page - 1) & ~(page - 1);
    if (max - min < aligned) return {std::nullopt, PlacementError::TooLarge};
    // An empty image at the very top of a 32-bit space would start at 2^32.
    if (max - aligned > UINT32_MAX) return {std::nullopt, PlacementError::TooLarge};
    // With max 0x40000, pages of 0x2000 and 0x5001 bytes, the aligned size is 0x6000 and the image
    // starts at 0x3A000. The padding lies after the image, below max.
    return {static_cast<uint32_t>(max - aligned), PlacementError::None};
}

namespace {

// A container that is not what the board needs is refused, or with --force written after a
// warning. False when refused.
bool acceptContainer(const ContainerHeader& header, const ContainerCheck& check) {
    // Faults are collected first so that a container wrong in both type and chip gets both
    // messages.
    std::vector<std::string> faults;
    if (header.type != ULXProgSign::PKULX_TYPE_BOOTLOADER) {
        faults.push_back(
            fmt::format("The container holds an image of type {} ({}), not a bootloader",
                        header.type_name, unsigned{header.type}));
    }
    // Compared only when the board reported both codes; otherwise the container's type is the sole
    // check.
    if (check.family && check.chip &&
        (header.family != *check.family || header.chip != *check.chip)) {
        // The board may report codes without a known name, so a placeholder keeps the message
        // printable.
        const auto name = [](std::optional<std::string> text) {
            return text.value_or(ULXProgSign::PKULX_UNKNOWN_NAME);
        };
        faults.push_back(fmt::format(
            "The container is for {} {} (family {}, chip {}), the board is {} {} (family {}, "
            "chip {})",
            header.family_name, header.chip_name, unsigned{header.family}, unsigned{header.chip},
            name(ULXProgSign::familyName(*check.family)),
            name(ULXProgSign::chipName(*check.family, *check.chip)), unsigned{*check.family},
            unsigned{*check.chip}));
    }
    for (const auto& fault : faults) {
        if (check.force) {
            log::warning("%s; written anyway (--force)", fault);
        } else {
            log::critical("%s; --force writes it anyway", fault);
        }
    }
    return faults.empty() || check.force;
}

}  // namespace

std::optional<Bytes> readImageFile(const std::string& filename, bool boot,
                                   ContainerHeader* header) {
    const std::string shown = printableName(filename);
    // Opened without blocking (a FIFO would otherwise wait for a writer) and checked through
    // the same descriptor that is read, so that what was checked is what is read.
    platform::RegularFile file = platform::readRegularFile(filename, kMaxImageFileSize);
    switch (file.fault) {
        case platform::FileFault::None:
            break;
        case platform::FileFault::CannotOpen:
            log::error("Cannot open the image file %s: %s", shown, file.reason);
            break;
        case platform::FileFault::NotRegular:
            log::error("The image file %s is not a regular file", shown);
            break;
        case platform::FileFault::TooLarge:
            log::error("The image file %s is larger than 16 MiB (%lld bytes)", shown,
                       static_cast<long long>(file.size));
            break;
        case platform::FileFault::ReadFailed:
        case platform::FileFault::Changed:
            log::error("The image file %s could not be read whole", shown);
            break;
    }
    if (!file.data) {
        log::critical("Invalid open file");
        return std::nullopt;
    }
    Bytes data = std::move(*file.data);
    if (!boot) return data;
    const ULXProgMessage messages;
    const PkulxResult result = ULXProgSign::decoder(data, messages);
    if (result.error != ULXProgSign::ERROR_OK) {
        log::error("%s: %s", shown, result.error_str);
        log::critical("Invalid pkulx file");
        return std::nullopt;
    }
    if (header) {
        const PkulxDict& d = result.pkulx_dict;
        *header = {d.type, d.type_name, d.family,         d.family_name,
                   d.chip, d.chip_name, d.bin_data.size()};
    }
    return result.pkulx_data.bytes();
}

std::optional<uint32_t> loadImageFile(const std::string& filename, uint32_t fallback,
                                      std::optional<uint64_t> image_base_min,
                                      std::optional<uint64_t> image_base_max,
                                      std::optional<uint64_t> page_size, bool boot,
                                      const FlashWrite& flash, const ContainerCheck& check) {
    ContainerHeader header;
    const auto image = readImageFile(filename, boot, &header);
    if (!image) return std::nullopt;
    finallizeStepStatus("Openning file", "OK");

    // Nothing to install: the board would be asked to install from the end of its window.
    if (image->empty()) {
        log::critical("The image file is empty: nothing to write");
        return std::nullopt;
    }
    if (boot && header.image_size == 0) {
        log::critical("The container holds an empty image: nothing to write");
        return std::nullopt;
    }
    if (boot && !acceptContainer(header, check)) return std::nullopt;

    const Placement placement = placeImage(image->size(), fallback, image_base_min, image_base_max,
                                           page_size, flash.address_space);
    switch (placement.error) {
        case PlacementError::None:
            break;
        case PlacementError::InvalidWindow:
            log::critical("Invalid image_base_max or image_base_min");
            return std::nullopt;
        case PlacementError::InvalidPageSize:
            log::critical("Invalid page_size: 0x%08X",
                          static_cast<unsigned long long>(page_size.value_or(0)));
            return std::nullopt;
        case PlacementError::TooLarge:
            log::critical("The file size is too large");
            return std::nullopt;
    }
    const uint32_t start = *placement.address;
    const size_t size = image->size();
    const std::optional<ChunkFallback>& smaller = flash.smaller;
    size_t chunk_size = flash.chunk_size;
    // Only a first write larger than the fallback size is a trial.
    bool trial = smaller && smaller->size > 0 && std::min(chunk_size, size) > smaller->size;
    for (size_t offset = 0; offset < size;) {
        printProgress("Writing data", offset, size);
        // Nobody sees the run any more (a closed pipe, a full disk): nothing more is written,
        // so that nothing is installed that no one watched.
        if (output::failed()) return std::nullopt;
        const uint32_t at = start + static_cast<uint32_t>(offset);
        // A run that must bring the board back first stops between writes, never inside one.
        if (platform::StopCatcher::caught() != 0) {
            log::warning("interrupted: the write stopped at 0x%08X", at);
            return std::nullopt;
        }
        size_t n = std::min(chunk_size, size - offset);
        Bytes chunk(image->begin() + static_cast<long>(offset),
                    image->begin() + static_cast<long>(offset + n));
        if (trial) {
            trial = false;
            if (smaller->trial(at, chunk)) {
                offset += n;
                continue;
            }
            log::warning("the board refused %u-byte flash writes; continuing with %u",
                         static_cast<unsigned>(n), static_cast<unsigned>(smaller->size));
            chunk_size = smaller->size;
            n = chunk_size;
            chunk.resize(n);
        }
        if (!flash.write(at, chunk)) return std::nullopt;
        offset += n;
    }
    finallizeStepStatus("Writing data", "OK");
    // The last of the step's output is the last chance to notice, before the install.
    if (output::failed()) return std::nullopt;
    return start;
}

}  // namespace ulx
