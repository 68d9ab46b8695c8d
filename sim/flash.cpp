/*
 * Keeps written bytes in 256-byte pages that come into being on their first write, and fills the
 * gaps with 0xFF on reading. The shared range check runs before reads and writes, so neither is
 * ever done in part.
 */
#include "flash.h"

namespace sim {

bool FlashModel::contains(uint64_t address, uint64_t length) const {
    if (address < base_) return false;
    const uint64_t offset = address - base_;
    // Subtracting avoids a sum that could wrap. With base 0 and size 0x1000, address 0xFF0 leaves
    // 0x10 bytes, so a length of 0x11 is refused.
    return offset <= size_ && length <= size_ - offset;
}

bool FlashModel::write(uint32_t address, const std::vector<uint8_t>& data) {
    if (!contains(address, data.size())) return false;
    for (size_t i = 0; i < data.size(); ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        Page& page = pages_[a / kPage];
        page.data[a % kPage] = data[i];
        page.written[a % kPage] = true;
    }
    return true;
}

std::optional<std::vector<uint8_t>> FlashModel::read(uint32_t address, uint32_t length) const {
    if (!contains(address, length)) return std::nullopt;
    std::vector<uint8_t> out(length, 0xFF);
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t a = address + i;
        const auto it = pages_.find(a / kPage);
        if (it != pages_.end()) out[i] = it->second.data[a % kPage];
    }
    return out;
}

bool FlashModel::written(uint32_t address) const {
    const auto it = pages_.find(address / kPage);
    return it != pages_.end() && it->second.written[address % kPage];
}

}  // namespace sim
