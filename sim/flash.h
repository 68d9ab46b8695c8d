// The board's flash as the co-processors see it: a byte-addressed array of a fixed size that
// reads 0xFF where nothing was written. Only written pages take memory. It survives restarts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace sim {

class FlashModel {
  public:
    // The flash spans [base, base + size).
    explicit FlashModel(uint32_t size, uint32_t base = 0) : size_(size), base_(base) {}

    uint32_t size() const { return size_; }
    // True when [address, address + length) lies inside the flash.
    bool contains(uint64_t address, uint64_t length) const;
    // Stores data at address; refused (false, nothing written) when it would leave the flash.
    bool write(uint32_t address, const std::vector<uint8_t>& data);
    // Reads length bytes; empty when the range leaves the flash.
    std::optional<std::vector<uint8_t>> read(uint32_t address, uint32_t length) const;
    // True when the byte at address has ever been written.
    bool written(uint32_t address) const;

  private:
    static constexpr uint32_t kPage = 256;
    struct Page {
        std::vector<uint8_t> data = std::vector<uint8_t>(kPage, 0xFF);
        std::vector<bool> written = std::vector<bool>(kPage, false);
    };
    uint32_t size_;
    uint32_t base_;
    std::map<uint32_t, Page> pages_;
};

}  // namespace sim
