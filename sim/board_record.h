// What the simulated board knows about itself, and the two byte forms in which it reports it:
// the record behind the NCP's flash-read address 0xFFFF00 and the value of the RCP's
// board-information property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// Longest record forms the board firmware knows; longer records carry trailing bytes.
inline constexpr size_t kZigbeeRecordFull = 70;
inline constexpr size_t kThreadRecordFull = 46;

struct BoardProfile {
    uint16_t core_version = 0x0104;
    uint32_t build_seq = 4127;
    uint32_t build_ts = 1733140800;  // 2024-12-02 12:00:00 UTC
    uint16_t hw_revision = 0x0003;
    uint32_t sdk_version = 0x07040300;
    uint64_t chip_uuid = 0x0C4314FFFE8A12B7ULL;
    std::vector<uint8_t> sn_raw;  // 16 bytes
    uint32_t bootloader_version = 0x02040002;
    uint32_t bootloader_crc32 = 0x5A3C96E1;
    uint8_t lock_status = 0;
    uint32_t se_version = 0x00020208;
    uint32_t image_base_min = 0x0C0000;
    uint32_t image_base_max = 0x17E000;
    uint16_t page_size = 0x2000;
    uint8_t family = 5;  // EFR32MG24
    uint8_t chip = 33;   // EFR32MG24B020F1536IM48
    uint32_t crc32_key_update = 0x1C2B3A49;
    uint8_t user_data_flags = 0x03;
    uint64_t time_stamp = 1733140800;  // build time reported by the RCP
    size_t zigbee_len = kZigbeeRecordFull;
    size_t thread_len = kThreadRecordFull;
};

// The 16-byte serial-number record: parent UUID (8), time of issue (4), sequence (3), all
// least significant byte first, and the XOR check byte; valid = false spoils the check byte.
std::vector<uint8_t> makeSerialRecord(uint64_t parent_uuid, uint32_t time_stamp, uint32_t sequence,
                                      bool valid);

// The NCP's record, profile.zigbee_len bytes (the tail beyond the known fields is zero).
std::vector<uint8_t> encodeZigbeeRecord(const BoardProfile& profile);
// The RCP's board-information value, profile.thread_len bytes.
std::vector<uint8_t> encodeThreadRecord(const BoardProfile& profile);

}  // namespace sim
