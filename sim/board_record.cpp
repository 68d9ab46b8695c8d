/*
 * Turns a board profile into the byte strings the simulated board reports, without keeping any
 * state. The two encoders append the profile's fields one after another, each in its own order and
 * mostly in opposite byte orders, and finish in cut, which gives the record the length set in the
 * profile. The order of the append calls is therefore the wire layout, and moving one shifts the
 * offset of what follows it.
 */
#include "board_record.h"

#include "base/bytes.h"
#include "base/crc16.h"

namespace sim {

namespace {

constexpr bool kMsbFirst = true;

// Works both ways: with a 70-byte record, a length of 40 drops the fields after the serial number
// and a length of 80 adds ten zero bytes.
std::vector<uint8_t> cut(std::vector<uint8_t> full, size_t length) {
    full.resize(length, 0x00);
    return full;
}

}  // namespace

std::vector<uint8_t> makeSerialRecord(uint64_t parent_uuid, uint32_t time_stamp, uint32_t sequence,
                                      bool valid) {
    std::vector<uint8_t> sn;
    ulx::appendInt(sn, parent_uuid, 8);
    ulx::appendInt(sn, time_stamp, 4);
    // Eight, four and three bytes make 15, so the check byte becomes the sixteenth. The mask keeps
    // the low 24 bits: 0x01000002 goes out as 2.
    ulx::appendInt(sn, sequence & 0xFFFFFF, 3);
    uint8_t check = ulx::xorChecksum(sn.data(), sn.size());
    if (!valid) check ^= 0x5A;
    sn.push_back(check);
    return sn;
}

std::vector<uint8_t> encodeZigbeeRecord(const BoardProfile& p) {
    std::vector<uint8_t> r;
    ulx::appendInt(r, p.core_version, 2, kMsbFirst);
    ulx::appendInt(r, p.build_seq, 4, kMsbFirst);
    ulx::appendInt(r, p.build_ts, 4, kMsbFirst);
    ulx::appendInt(r, p.hw_revision, 2, kMsbFirst);
    ulx::appendInt(r, p.sdk_version, 4);  // the one field sent least significant byte first
    ulx::appendInt(r, p.chip_uuid, 8, kMsbFirst);
    std::vector<uint8_t> sn = p.sn_raw;
    // Forces exactly 16 bytes whatever sn_raw holds, so bootloader_version always starts at byte
    // 40.
    sn.resize(16, 0x00);
    r.insert(r.end(), sn.begin(), sn.end());
    ulx::appendInt(r, p.bootloader_version, 4, kMsbFirst);
    ulx::appendInt(r, p.bootloader_crc32, 4, kMsbFirst);
    r.push_back(p.lock_status);
    ulx::appendInt(r, p.se_version, 4, kMsbFirst);
    ulx::appendInt(r, p.image_base_min, 4, kMsbFirst);
    ulx::appendInt(r, p.image_base_max, 4, kMsbFirst);
    ulx::appendInt(r, p.page_size, 2, kMsbFirst);
    r.push_back(p.family);
    r.push_back(p.chip);
    ulx::appendInt(r, p.crc32_key_update, 4, kMsbFirst);
    r.push_back(p.user_data_flags);
    return cut(std::move(r), p.zigbee_len);
}

std::vector<uint8_t> encodeThreadRecord(const BoardProfile& p) {
    std::vector<uint8_t> r;
    ulx::appendInt(r, p.chip_uuid, 8);
    ulx::appendInt(r, p.sdk_version, 4);
    ulx::appendInt(r, p.bootloader_version, 4);
    ulx::appendInt(r, p.se_version, 4);
    ulx::appendInt(r, p.time_stamp, 8);
    r.push_back(p.lock_status);
    ulx::appendInt(r, p.image_base_min, 4);
    ulx::appendInt(r, p.image_base_max, 4);
    ulx::appendInt(r, p.page_size, 2);
    r.push_back(p.family);
    r.push_back(p.chip);
    ulx::appendInt(r, p.crc32_key_update, 4);
    r.push_back(p.user_data_flags);
    return cut(std::move(r), p.thread_len);
}

}  // namespace sim
