// ulx_pkulx_pack: wraps a firmware image into a pkulx container, for demonstrations and tests
// with the simulator. The image is stored as given (no compression); with a key file it is
// encrypted with AES-256-CTR.
//
//   ulx_pkulx_pack [options] IMAGE OUT
//
// Exit status: 0 written, 2 usage error, unreadable input or unwritable output, 1 when the
// cryptographic library fails. The key is wiped from memory once the container is built.

#include <openssl/crypto.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "console/standard_output.h"
#include "console/ulx_aux.h"
#include "platform/files.h"
#include "programmer/sign.h"
#include "support/pkulx_packer.h"

namespace {

using ulx::Bytes;
using ulx::ULXProgSign;

constexpr size_t kMaxImage = 4u * 1024 * 1024;  // source images stay below 4 MiB

std::optional<Bytes> readFile(const std::string& path, size_t limit) {
    return std::move(ulx::platform::readRegularFile(path, limit - 1).data);
}

void wipeKey(ulx::testing::PkulxImage& img) {
    if (img.aes_key) OPENSSL_cleanse(img.aes_key->data(), img.aes_key->size());
    OPENSSL_cleanse(img.aes_iv.data(), img.aes_iv.size());
    img.aes_key.reset();
}

std::optional<uint8_t> typeCode(const std::string& text) {
    for (const auto& [code, name] : ULXProgSign::typeTable()) {
        if (text == name) return code;
    }
    try {
        size_t used = 0;
        const unsigned long v = std::stoul(text, &used, 0);
        if (used == text.size() && v <= 255) return static_cast<uint8_t>(v);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Options {
    std::string image_path, out_path, type = "BOOT", name, key_file;
    uint32_t base = 0x08000000, version = 0, se_version = 0;
    unsigned family = ULXProgSign::FAMILY_EFR32ZG23, chip = 1, obj = 1;
    int64_t timestamp = -1;
    bool plain = false;
};

void addOptions(CLI::App& app, Options& o) {
    app.add_option("IMAGE", o.image_path, "firmware image to wrap")->required();
    app.add_option("OUT", o.out_path, "container file to write")->required();
    app.add_option("--type", o.type, "image type: name (BOOT, APP, SE, ...) or code")
        ->capture_default_str();
    app.add_option("--base", o.base, "flash address of the image's first byte")
        ->capture_default_str();
    app.add_option("--family", o.family, "chip family code")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    app.add_option("--chip", o.chip, "chip code within the family (0: old-style code in family)")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    app.add_option("--version", o.version, "application version")->capture_default_str();
    app.add_option("--se-version", o.se_version, "lowest secure-element version")
        ->capture_default_str();
    app.add_option("--obj", o.obj,
                   "format flags (1 BIN, 2 AES, 4 LZ4); the image is stored as given")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    app.add_option("--timestamp", o.timestamp, "packing time in seconds (default: now)");
    app.add_option("--name", o.name, "source file name to record (default: IMAGE's name)");
    app.add_option("--key-file", o.key_file,
                   "file holding the AES-256 key and the IV in hexadecimal (96 digits): "
                   "encrypts the container");
    app.add_flag("--plain", o.plain, "write the inner container only, without signature block");
}

ulx::testing::PkulxImage imageOf(const Options& o, uint8_t type, const Bytes& image) {
    ulx::testing::PkulxImage img;
    img.base_addr = o.base;
    img.type = type;
    img.obj = static_cast<uint8_t>(o.obj);
    img.version_app = o.version;
    img.chip = static_cast<uint8_t>(o.chip);
    img.family = static_cast<uint8_t>(o.family);
    img.se_version = o.se_version;
    img.timestamp = o.timestamp >= 0 ? static_cast<uint64_t>(o.timestamp)
                                     : static_cast<uint64_t>(std::time(nullptr));
    img.filename = o.name.empty() ? baseName(o.image_path) : o.name;
    img.image = image;
    img.extended = !o.plain;
    return img;
}

// Puts the key and IV of key_file into img; false (with a message) when the file does not hold
// 96 hexadecimal digits. The file's text and its bytes are wiped as soon as the key is in place.
bool loadKey(const std::string& key_file, ulx::testing::PkulxImage& img) {
    auto text = readFile(key_file, 4096);
    std::string hex = text ? std::string(text->begin(), text->end()) : std::string();
    auto key_iv = text ? ulx::parseHexText(hex) : std::nullopt;
    if (text) ulx::crypto::cleanse(*text);
    ulx::crypto::cleanse(hex);
    if (!key_iv || key_iv->size() != 48) {
        if (key_iv) ulx::crypto::cleanse(*key_iv);
        std::fprintf(stderr, "ulx_pkulx_pack: %s: expected 96 hexadecimal digits\n",
                     key_file.c_str());
        return false;
    }
    img.aes_key.emplace();
    std::copy(key_iv->begin(), key_iv->begin() + 32, img.aes_key->begin());
    std::copy(key_iv->begin() + 32, key_iv->end(), img.aes_iv.begin());
    ulx::crypto::cleanse(*key_iv);
    return true;
}

// Builds the container (the key is wiped either way) and writes it to out_path; the exit status.
int writeContainer(ulx::testing::PkulxImage& img, const std::string& out_path) {
    Bytes file;
    try {
        file = ulx::testing::pkulxPack(img);
    } catch (const std::exception& e) {
        wipeKey(img);
        std::fprintf(stderr, "ulx_pkulx_pack: cannot build the container: %s\n", e.what());
        return 1;
    }
    wipeKey(img);
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "ulx_pkulx_pack: %s: cannot write\n", out_path.c_str());
        return 2;
    }
    std::printf("%s: %zu bytes, image field %zu bytes\n", out_path.c_str(), file.size(),
                (img.image.size() + 15) / 16 * 16);
    return 0;
}

}  // namespace

// A name the container can keep as it is: printable ASCII (the header field and the section
// record hold nothing else), and without the section record 31 characters at most. The reason
// it cannot, or empty.
std::string unstorableName(const std::string& name, bool plain) {
    for (const char c : name) {
        if (c < 0x20 || c > 0x7E) return "a container keeps printable ASCII characters only";
    }
    if (plain && name.size() > 31) {
        return "a container without signature block keeps 31 characters at most";
    }
    return "";
}

// The run of the command line; main checks that its output was written.
int pack(int argc, char** argv) {
    CLI::App app{"Wraps a firmware image into a pkulx container."};
    Options o;
    addOptions(app, o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }

    const auto code = typeCode(o.type);
    if (!code) {
        std::fprintf(stderr, "ulx_pkulx_pack: unknown image type %s\n", o.type.c_str());
        return 2;
    }
    const auto image = readFile(o.image_path, kMaxImage);
    if (!image) {
        std::fprintf(stderr, "ulx_pkulx_pack: %s: cannot read a regular file below 4 MiB\n",
                     o.image_path.c_str());
        return 2;
    }
    ulx::testing::PkulxImage img = imageOf(o, *code, *image);
    const std::string why = unstorableName(img.filename, o.plain);
    if (!why.empty()) {
        std::fprintf(stderr, "ulx_pkulx_pack: the name \"%s\" cannot be stored: %s\n",
                     ulx::printableName(img.filename).c_str(), why.c_str());
        return 2;
    }
    if (!o.key_file.empty() && !loadKey(o.key_file, img)) return 2;
    return writeContainer(img, o.out_path);
}

int main(int argc, char** argv) {
    return ulx::finishStandardOutput("ulx_pkulx_pack", pack(argc, argv));
}
