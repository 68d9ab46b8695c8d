// BoardInfo: the board information record, filled from the Zigbee NCP endpoint or from the
// OpenThread RCP endpoint. Which keys are present depends on the endpoint and on how many bytes
// the board sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace ulx {

struct BoardInfo {
    // Zigbee endpoint only.
    std::optional<uint64_t> core_version;
    std::optional<uint64_t> build_seq;
    std::optional<uint64_t> build_ts;
    std::optional<uint64_t> hw_revision;
    std::optional<Bytes> sn_raw;  // 16-byte serial-number record
    std::optional<uint64_t> bootloader_crc32;
    // OpenThread endpoint only.
    std::optional<uint64_t> time_stamp;
    // Both endpoints.
    std::optional<uint64_t> sdk_version;
    std::optional<uint64_t> chip_uuid;
    std::optional<uint64_t> bootloader_version;
    std::optional<uint64_t> se_version;
    std::optional<uint64_t> lock_status;
    // Both endpoints, only when the board sends them.
    std::optional<uint64_t> image_base_min;
    std::optional<uint64_t> image_base_max;
    std::optional<uint64_t> page_size;
    std::optional<std::string> family_name;
    std::optional<std::string> chip_name;
    // The two codes the names come from, whether the tables know them or not.
    std::optional<uint8_t> family_code;
    std::optional<uint8_t> chip_code;
    std::optional<uint64_t> crc32_key_update;
    std::optional<bool> b_user_data_valid;
    std::optional<bool> b_user_data_pin_valid;
};

}  // namespace ulx
