// info --json: the report as one JSON object. Numbers as numbers, and next to each the text the
// report prints for it ("_text"); time stamps also as ISO 8601 UTC ("_utc"); what the board did
// not deliver is left out.
#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "app/info_sections.h"
#include "platform/system_info.h"
#include "console/ulx_aux.h"
#include "zigbee/zigbee.h"

namespace ulx::app {

// Numbers of a dotted version text ("4.4.0" -> [4, 4, 0]); empty when a part is not a number.
std::optional<std::vector<uint64_t>> versionNumbers(const std::string& text) {
    // Takes one part per round, up to the next dot or the end of the text. "4.4.0" gives 4, 4 and
    // 0; "4..0", "4.4." and an empty text each yield an empty part and so no list at all.
    std::vector<uint64_t> numbers;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
        // Nineteen digits always fit in 64 bits, so std::stoull below cannot overflow; the digit
        // test also keeps out signs and blanks, which it would accept.
        if (part.empty() || part.size() > 19 ||
            part.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        numbers.push_back(std::stoull(part));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return numbers;
}

namespace {

using json = nlohmann::ordered_json;

// The width pads with zeros and never cuts: 1088 with width 4 gives "0440", and a wider value
// keeps all its digits. An absent value adds neither key.
void putHex(json& object, const char* key, const std::optional<uint64_t>& value, int width) {
    if (!value) return;
    object[key] = *value;
    object[std::string(key) + "_text"] = fmt::format("{:0{}x}", *value, width);
}

void putTime(json& object, const char* key, const std::optional<uint64_t>& value) {
    if (!value) return;
    object[key] = *value;
    const std::string utc = isoUtc(*value);
    // The number stays even when isoUtc has no text for it.
    if (!utc.empty()) object[std::string(key) + "_utc"] = utc;
}

void putLock(json& object, const std::optional<uint64_t>& lock_status) {
    if (!lock_status) return;
    object["lock_status"] = *lock_status;
    // A status missing from LKTEXT keeps its number and gets the text UNKNOWN, so a new code is
    // not lost.
    const auto it = zigbee::LockClass::LKTEXT.find(*lock_status);
    object["lock_status_text"] = it == zigbee::LockClass::LKTEXT.end() ? "UNKNOWN" : it->second;
}

// The fields of a board record that only some firmware sends.
void putOptional(json& object, const BoardInfo& info) {
    const std::pair<const char*, const std::optional<uint64_t>*> numbers[] = {
        {"image_base_min", &info.image_base_min},
        {"image_base_max", &info.image_base_max},
        {"page_size", &info.page_size},
        {"crc32_key_update", &info.crc32_key_update},
    };
    for (const auto& [key, value] : numbers) {
        // The first star follows the table's pointer to the field, the second opens the optional;
        // absent fields add no key.
        if (*value) object[key] = **value;
    }
    if (info.family_name) object["family_name"] = *info.family_name;
    if (info.chip_name) object["chip_name"] = *info.chip_name;
    if (info.b_user_data_valid) object["b_user_data_valid"] = *info.b_user_data_valid;
    if (info.b_user_data_pin_valid) object["b_user_data_pin_valid"] = *info.b_user_data_pin_valid;
}

json serialNumber(const Bytes& raw) {
    // The record is written whether or not is_valid holds; readers have to look at "valid" before
    // they rely on the other fields.
    const zigbee::DeviceSnClass sn(raw);
    const auto& r = sn.record();
    json object;
    object["programmer_uuid"] = r.parent_uuid;
    object["programmer_uuid_text"] = fmt::format("{:016x}", r.parent_uuid);
    putTime(object, "time_stamp", r.time_stamp);
    object["sequence"] = r.sequence;
    object["sequence_text"] = fmt::format("{:06d}", r.sequence);
    object["crc8"] = r.crc8;
    object["crc8_text"] = fmt::format("{:02x}", r.crc8);
    object["valid"] = r.is_valid;
    return object;
}

json zigbeeBoard(const BoardInfo& info) {
    // Starts as an object, since a default json value is null and a record with no fields would be
    // written as null.
    json board = json::object();
    putHex(board, "core_version", info.core_version, 4);
    if (info.build_seq) {
        board["build_seq"] = *info.build_seq;
        board["build_seq_text"] = fmt::format("{:08d}", *info.build_seq);
    }
    putTime(board, "build_ts", info.build_ts);
    putHex(board, "sdk_version", info.sdk_version, 8);
    putHex(board, "bootloader_version", info.bootloader_version, 8);
    putHex(board, "bootloader_crc32", info.bootloader_crc32, 8);
    putHex(board, "se_version", info.se_version, 8);
    putHex(board, "hw_revision", info.hw_revision, 4);
    putHex(board, "chip_uuid", info.chip_uuid, 16);
    putLock(board, info.lock_status);
    if (info.sn_raw) {
        board["sn_raw"] = *info.sn_raw;
        std::string text;
        // The space goes in front of each byte but the first: 0A then FF gives "0A FF".
        for (uint8_t b : *info.sn_raw) text += fmt::format("{}{:02X}", text.empty() ? "" : " ", b);
        board["sn_raw_text"] = text;
        board["sn"] = serialNumber(*info.sn_raw);
    }
    putOptional(board, info);
    return board;
}

json openThreadBoard(const BoardInfo& info) {
    json board = json::object();
    putTime(board, "time_stamp", info.time_stamp);
    putHex(board, "sdk_version", info.sdk_version, 8);
    putHex(board, "bootloader_version", info.bootloader_version, 8);
    putHex(board, "se_version", info.se_version, 8);
    putHex(board, "chip_uuid", info.chip_uuid, 16);
    putLock(board, info.lock_status);
    putOptional(board, info);
    return board;
}

void putVersion(json& object, const char* key, const std::string& text) {
    // The text is kept even when it does not split into numbers; then the plain key is missing.
    if (const auto numbers = versionNumbers(text)) object[key] = *numbers;
    object[std::string(key) + "_text"] = text;
}

}  // namespace

std::string isoUtc(uint64_t seconds) {
    // Four-digit years only, as ISO 8601 writes them without an agreed expansion.
    constexpr uint64_t kLast = 253402300799ull;  // 9999-12-31T23:59:59Z
    if (seconds > kLast || seconds > static_cast<uint64_t>(std::numeric_limits<std::time_t>::max()))
        return "";
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!platform::utcCalendarTime(t, tm)) return "";
    char buffer[32];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buffer, n);
}

json infoJson(const LinkReport& report, const std::string& new_key,
              const std::optional<ZigbeeSection>& zigbee,
              const std::optional<OpenThreadSection>& open_thread) {
    json link = json::object();
    if (report.protocol) link["protocol"] = *report.protocol;
    if (report.protocol_version) {
        const auto numbers = versionNumbers(*report.protocol_version);
        if (numbers && !numbers->empty()) link["protocol_version"] = numbers->front();
        link["protocol_version_text"] = *report.protocol_version;
    }
    if (report.cpc_version) putVersion(link, "cpc_version", *report.cpc_version);
    if (report.app_version) link["app_version"] = *report.app_version;
    if (report.security) link["security"] = *report.security;
    if (report.endpoints) link["endpoints"] = *report.endpoints;

    json object;
    object["link"] = link;
    if (!new_key.empty()) object["binding_key"] = new_key;
    if (zigbee) {
        json section = json::object();
        if (zigbee->mfg_string) section["mfg_string"] = *zigbee->mfg_string;
        if (zigbee->board_name) section["board_name"] = *zigbee->board_name;
        if (zigbee->board) section["board"] = zigbeeBoard(*zigbee->board);
        object["zigbee"] = section;
    }
    if (open_thread) {
        json section = json::object();
        if (!open_thread->spinel.empty())
            putVersion(section, "spinel_version", open_thread->spinel);
        if (!open_thread->ncp.empty()) section["ncp_version"] = open_thread->ncp;
        section["vendor_firmware"] = open_thread->vendor;
        if (open_thread->board) section["board"] = openThreadBoard(*open_thread->board);
        object["open_thread"] = section;
    }
    return object;
}

}  // namespace ulx::app
