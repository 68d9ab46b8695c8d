#include "ulx_pkulx/listing.h"

#include <cstdio>
#include <ctime>

#include "base/bytes.h"
#include "base/printable_text.h"
#include "platform/system_info.h"

namespace ulx::pkulx_tool {

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string printable(const std::string& s) { return printableText(s, true); }

std::string utcDate(uint64_t ts) {
    if (ts > 253402300799ull) return "";
    const auto t = static_cast<std::time_t>(ts);
    std::tm tm{};
    if (!ulx::platform::utcCalendarTime(t, tm)) return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

void printListing(const std::string& path, size_t file_size, const PkulxResult& r) {
    const auto& d = r.pkulx_dict;
    const auto& e = r.pkulx_ext;
    const size_t offset = file_size - r.pkulx_data.size();
    auto line = [](const char* key, const std::string& value) {
        std::printf("  %-24s %s\n", key, value.c_str());
    };
    std::printf("%s: valid pkulx container\n", printable(path).c_str());
    std::printf("File:\n");
    line("size", std::to_string(file_size) + " bytes");
    line("form", e.empty() && offset == 0 ? "plain (no signature block)"
                                          : "extended (signature block and section records)");
    line("container_offset", hex32(static_cast<uint32_t>(offset)));
    line("container_size", std::to_string(r.pkulx_data.size()) + " bytes");
    std::printf("pkulx_dict:\n");
    line("base_addr", hex32(d.base_addr));
    line("size", std::to_string(d.size) + " bytes (" + hex32(d.size) + ")");
    const std::string date = utcDate(d.timestamp);
    line("timestamp",
         std::to_string(d.timestamp) + (date.empty() ? " (out of range)" : " (" + date + ")"));
    line("filename", "\"" + printable(d.filename) + "\"");
    line("type", std::to_string(d.type) + " (" + d.type_name + ")");
    line("obj", std::to_string(d.obj) + " (" + d.obj_name + ")");
    line("version_app", std::to_string(d.version_app) + " (" + hex32(d.version_app) + ")");
    line("se_version", std::to_string(d.se_version) + " (" + hex32(d.se_version) + ")");
    line("family", std::to_string(d.family) + " (" + d.family_name + ")");
    line("chip", std::to_string(d.chip) + " (" + d.chip_name + ")");
    line("bin_data", std::to_string(d.bin_data.size()) + " bytes" +
                         ((d.obj & ULXProgSign::PKULX_OBJ_FORMAT_AES_CTR) ? ", encrypted" : ""));
    std::printf("pkulx_ext:%s\n", e.empty() ? " none" : "");
    if (e.filename_full_original) {
        line("filename_full_original", "\"" + printable(*e.filename_full_original) + "\"");
    }
    if (e.filemd5_full_original)
        line("filemd5_full_original", hexString(*e.filemd5_full_original));
    if (e.aes_key_crcr32) line("aes_key_crcr32", hex32(*e.aes_key_crcr32));
    if (e.fw_crc32) line("fw_crc32", hex32(*e.fw_crc32));
    if (e.lz4_struct) {
        line("lz4_struct", "");
        line("  compressed_len", std::to_string(e.lz4_struct->compressed_len) + " bytes");
        line("  uncompressed_len", std::to_string(e.lz4_struct->uncompressed_len) + " bytes");
        line("  compressed_crc32", hex32(e.lz4_struct->compressed_crc32));
        line("  uncompressed_crc32", hex32(e.lz4_struct->uncompressed_crc32));
    }
}

nlohmann::json toJson(const std::string& path, size_t file_size, const PkulxResult& r) {
    nlohmann::json j;
    j["file"] = path;
    j["file_size"] = file_size;
    j["valid"] = r.ok();
    j["error"] = r.error;
    j["error_str"] = r.error_str;
    if (!r.ok()) return j;
    const auto& d = r.pkulx_dict;
    const auto& e = r.pkulx_ext;
    j["container_offset"] = file_size - r.pkulx_data.size();
    j["container_size"] = r.pkulx_data.size();
    j["pkulx_dict"] = {
        {"base_addr", d.base_addr},
        {"base_addr_hex", hex32(d.base_addr)},
        {"size", d.size},
        {"timestamp", d.timestamp},
        {"timestamp_utc", utcDate(d.timestamp)},
        {"filename", d.filename},
        {"type", d.type},
        {"type_name", d.type_name},
        {"obj", d.obj},
        {"obj_name", d.obj_name},
        {"version_app", d.version_app},
        {"se_version", d.se_version},
        {"chip", d.chip},
        {"chip_name", d.chip_name},
        {"family", d.family},
        {"family_name", d.family_name},
        {"bin_data_size", d.bin_data.size()},
    };
    nlohmann::json ext = nlohmann::json::object();
    if (e.filename_full_original) ext["filename_full_original"] = *e.filename_full_original;
    if (e.filemd5_full_original)
        ext["filemd5_full_original"] = hexString(*e.filemd5_full_original);
    if (e.aes_key_crcr32) {
        ext["aes_key_crcr32"] = *e.aes_key_crcr32;
        ext["aes_key_crcr32_hex"] = hex32(*e.aes_key_crcr32);
    }
    if (e.fw_crc32) {
        ext["fw_crc32"] = *e.fw_crc32;
        ext["fw_crc32_hex"] = hex32(*e.fw_crc32);
    }
    if (e.lz4_struct) {
        ext["lz4_struct"] = {
            {"compressed_len", e.lz4_struct->compressed_len},
            {"uncompressed_len", e.lz4_struct->uncompressed_len},
            {"compressed_crc32", e.lz4_struct->compressed_crc32},
            {"uncompressed_crc32", e.lz4_struct->uncompressed_crc32},
        };
    }
    j["pkulx_ext"] = ext;
    return j;
}

std::string jsonText(const nlohmann::json& j) {
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ulx::pkulx_tool
