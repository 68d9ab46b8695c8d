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

#include "common/bytes.h"

namespace ulx {

// Flash addresses in the board's write requests are 24 bits.
inline constexpr uint64_t kFlashAddressSpace = 0x1000000;
// Image files are read whole; anything larger cannot be a firmware image for the board.
inline constexpr uint64_t kMaxImageFileSize = 16 * 1024 * 1024;

// Why an image cannot be placed.
enum class PlacementError {
    None,
    InvalidWindow,    // image_base_min above image_base_max, or the window leaves 24 bits
    InvalidPageSize,  // zero, or not a power of two
    TooLarge,         // the aligned image does not fit the window (or runs past 24 bits)
};

struct Placement {
    std::optional<uint32_t> address;  // where the image starts; empty on error
    PlacementError error = PlacementError::None;
};

// Where an image of `size` bytes goes. With the three window inputs it ends at the top of the
// window [image_base_min, image_base_max), its size rounded up to whole pages; without them
// (any of the three missing) it starts at the fallback address. Pure.
Placement placeImage(uint64_t size, uint32_t fallback, std::optional<uint64_t> image_base_min,
                     std::optional<uint64_t> image_base_max, std::optional<uint64_t> page_size);

// Reads a whole image file; with `boot` the file is a pkulx container and the result is the
// inner container that goes to the board. Logs the reason and returns empty on failure.
std::optional<Bytes> readImageFile(const std::string& filename, bool boot);

// Writes `size` bytes at `address`; false when the board refused.
using FlashWriter = std::function<bool(uint32_t address, const Bytes& chunk)>;

// Writes larger than every board takes are tried once: a board whose firmware has a smaller
// write buffer refuses the first one, and that same piece is then written again in writes of
// `size` bytes, which the rest of the image keeps.
struct ChunkFallback {
    size_t size = 0;    // the write size every board takes
    FlashWriter trial;  // writes the first, larger piece; logs no refusal (it is expected)
};

// The whole loader: read, place, write in chunks of `chunk_size` with the progress bar.
// Returns the start address, or empty on failure (after a failed write the progress line is
// left open). With `fallback`, a first write above its size that the board refuses is
// written again at that size (one warning logged); any other refused write ends the load.
std::optional<uint32_t> loadImageFile(const std::string& filename, uint32_t fallback,
                                      std::optional<uint64_t> image_base_min,
                                      std::optional<uint64_t> image_base_max,
                                      std::optional<uint64_t> page_size, bool boot,
                                      size_t chunk_size, const FlashWriter& write,
                                      const std::optional<ChunkFallback>& smaller = std::nullopt);

}  // namespace ulx
