// ulx_pkulx: checks a pkulx firmware container without a board and lists what it carries.
//
//   ulx_pkulx [--json] FILE
//
// Exit status: 0 valid container, 1 invalid container (the decoder's reason on standard
// error), 2 usage error or unreadable file.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "console/standard_output.h"
#include "console/ulx_aux.h"
#include "platform/files.h"
#include "platform/system_info.h"
#include "platform/program_start.h"
#include "programmer/message.h"
#include "programmer/sign.h"

namespace {

using ulx::Bytes;
using ulx::ULXProgSign;

constexpr int kExitValid = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;
// Containers stay below a few megabytes; refuse to pull anything huge into memory.
constexpr uint64_t kMaxFileSize = 64ull * 1024 * 1024;

const char* const kUsage =
    "Usage: ulx_pkulx [--json] FILE\n"
    "Checks a pkulx firmware container and lists its header and section records.\n"
    "  --json      print the result as one JSON object\n"
    "  -h, --help  show this help\n"
    "Exit status: 0 valid, 1 invalid container, 2 usage error or unreadable file.\n";

// Opened without blocking (a FIFO would wait for a writer) and checked through the descriptor
// that is read, so that what was checked is what is read.
std::optional<Bytes> readFile(const std::string& path, std::string& why) {
    ulx::platform::RegularFile file = ulx::platform::readRegularFile(path, kMaxFileSize);
    switch (file.fault) {
        case ulx::platform::FileFault::None:
            break;
        case ulx::platform::FileFault::CannotOpen:
            why = "cannot open file: " + file.reason;
            break;
        case ulx::platform::FileFault::NotRegular:
            why = "not a regular file";
            break;
        case ulx::platform::FileFault::TooLarge:
            why = "file too large";
            break;
        case ulx::platform::FileFault::ReadFailed:
            why = "read error: " + file.reason;
            break;
        case ulx::platform::FileFault::Changed:
            why = "read error: the file changed while it was read";
            break;
    }
    return std::move(file.data);
}

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// Names come from the file: keep control characters off the terminal.
std::string printable(const std::string& s) { return ulx::printableText(s, true); }

// UTC date of a time stamp, or an empty text when it lies beyond year 9999.
std::string utcDate(uint64_t ts) {
    if (ts > 253402300799ull) return "";
    const auto t = static_cast<std::time_t>(ts);
    std::tm tm{};
    if (!ulx::platform::utcCalendarTime(t, tm)) return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

void printListing(const std::string& path, size_t file_size, const ulx::PkulxResult& r) {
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
        line("filemd5_full_original", ulx::hexString(*e.filemd5_full_original));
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

nlohmann::json toJson(const std::string& path, size_t file_size, const ulx::PkulxResult& r) {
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
        ext["filemd5_full_original"] = ulx::hexString(*e.filemd5_full_original);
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

}  // namespace

// The run of the command line; main checks that its output was written.
int inspect(int argc, char** argv) {
    bool json = false;
    std::vector<std::string> files;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && (arg == "-h" || arg == "--help")) {
            std::fputs(kUsage, stdout);
            return kExitValid;
        } else if (!options_done && arg == "--json") {
            json = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "ulx_pkulx: unknown option %s\n%s", printable(arg).c_str(),
                         kUsage);
            return kExitUsage;
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 1) {
        std::fprintf(stderr, "ulx_pkulx: expected exactly one FILE\n%s", kUsage);
        return kExitUsage;
    }
    const std::string& path = files.front();
    std::string why;
    const std::optional<Bytes> data = readFile(path, why);
    if (!data) {
        if (json) {
            // A script reading the JSON learns why there is no listing.
            const nlohmann::json j = {{"file", path}, {"valid", false}, {"error_str", why}};
            std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                      << std::endl;
        }
        std::fprintf(stderr, "ulx_pkulx: %s: %s\n", printable(path).c_str(), why.c_str());
        return kExitUsage;
    }

    const ulx::ULXProgMessage messages;
    const ulx::PkulxResult result = ULXProgSign::decoder(*data, messages);
    if (json) {
        std::cout << toJson(path, data->size(), result)
                         .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                  << std::endl;
    } else if (result.ok()) {
        printListing(path, data->size(), result);
    }
    if (!result.ok()) {
        std::fprintf(stderr, "ulx_pkulx: %s: invalid pkulx container: %s\n",
                     printable(path).c_str(), result.error_str.c_str());
        return kExitInvalid;
    }
    return kExitValid;
}

int main(int argc, char** argv) {
    return ulx::platform::runProgram(argc, argv, [](int n, char** words) {
        return ulx::finishStandardOutput("ulx_pkulx", inspect(n, words));
    });
}
