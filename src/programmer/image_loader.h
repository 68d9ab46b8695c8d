// Putting an image file into the board's flash: reading the file (and, for a bootloader, the
// pkulx container around it), choosing where the image goes, and writing it chunk by chunk
// with the "Openning file" and "Writing data" status lines. The Zigbee and OpenThread board
// classes share it; each supplies its own flash write and chunk size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace ulx {

// Flash addresses a write request can carry: 3 bytes in the Zigbee NCP's flash write, 4 bytes
// in the OpenThread RCP's.
inline constexpr uint64_t kAddressSpace24 = 0x1000000;
inline constexpr uint64_t kAddressSpace32 = 0x100000000;
// Image files are read whole; anything larger cannot be a firmware image for the board.
inline constexpr uint64_t kMaxImageFileSize = 16 * 1024 * 1024;

// Why an image cannot be placed.
enum class PlacementError {
    None,
    InvalidWindow,    // image_base_min above image_base_max, or the window leaves the space
    InvalidPageSize,  // zero, or not a power of two
    TooLarge,         // the aligned image does not fit the window (or runs past the space)
};

struct Placement {
    std::optional<uint32_t> address;  // where the image starts; empty on error
    PlacementError error = PlacementError::None;
};

// Where an image of `size` bytes goes. With the three window inputs it ends at the top of the
// window [image_base_min, image_base_max), its size rounded up to whole pages; without them
// (any of the three missing) it starts at the fallback address. Nothing lands at or above
// address_space (kAddressSpace24 or kAddressSpace32). Pure.
Placement placeImage(uint64_t size, uint32_t fallback, std::optional<uint64_t> image_base_min,
                     std::optional<uint64_t> image_base_max, std::optional<uint64_t> page_size,
                     uint64_t address_space);

// What the checks before a write need of a container's header.
struct ContainerHeader {
    uint8_t type = 0;
    std::string type_name;
    uint8_t family = 0;  // after the old-style conversion
    std::string family_name;
    uint8_t chip = 0;
    std::string chip_name;
    size_t image_size = 0;  // bytes in the image field
};

// Reads a whole image file; with `boot` the file is a pkulx container and the result is the
// inner container that goes to the board (its header in `header`, when given). Logs the
// reason and returns empty on failure.
std::optional<Bytes> readImageFile(const std::string& filename, bool boot,
                                   ContainerHeader* header = nullptr);

// What a bootloader container must be to be written: a bootloader, for the board's chip family
// and chip when the board reports them. With force it is written whatever it holds.
struct ContainerCheck {
    std::optional<uint8_t> family;
    std::optional<uint8_t> chip;
    bool force = false;
};

// Writes `size` bytes at `address`; false when the board refused.
using FlashWriter = std::function<bool(uint32_t address, const Bytes& chunk)>;

// Writes larger than every board takes are tried once: a board whose firmware has a smaller
// write buffer refuses the first one, and that same piece is then written again in writes of
// `size` bytes, which the rest of the image keeps.
struct ChunkFallback {
    size_t size = 0;    // the write size every board takes
    FlashWriter trial;  // writes the first, larger piece; logs no refusal (it is expected)
};

// The board's flash write: how much one request carries, which addresses it can name, and
// (optionally) the smaller write size to fall back to.
struct FlashWrite {
    size_t chunk_size;
    uint64_t address_space;
    FlashWriter write;
    std::optional<ChunkFallback> smaller = std::nullopt;
};

// The whole loader: read, check (an empty image, and in boot mode a container that is not a
// bootloader for this board, go no further), place, write in chunks with the progress bar.
// Returns the start address, or empty on failure. With `flash.smaller`, a first write above
// its size that the board refuses is written again at that size (one warning logged); any
// other refused write ends the load.
std::optional<uint32_t> loadImageFile(const std::string& filename, uint32_t fallback,
                                      std::optional<uint64_t> image_base_min,
                                      std::optional<uint64_t> image_base_max,
                                      std::optional<uint64_t> page_size, bool boot,
                                      const FlashWrite& flash, const ContainerCheck& check = {});

}  // namespace ulx
