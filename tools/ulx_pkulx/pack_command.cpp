/*
 * Turns the command line of the pack command into a PkulxPackRequest, has it packed and writes the
 * container. packCommand drives it: the options arrive as text, checkCombination and headerFields
 * judge them against the image type, and imageOf loads the image or builds the key payload. These
 * three helpers return an empty optional when all went well and an exit status when the command
 * must stop. The packed bytes are run through the decoder before the output file is touched, so a
 * container that does not decode leaves an existing output file as it was.
 */
#include "ulx_pkulx/pack_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>

#include "base/crypto.h"
#include "programmer/message.h"
#include "programmer/pkulx_key_image.h"
#include "programmer/pkulx_lz4.h"
#include "programmer/pkulx_packer.h"
#include "programmer/sign.h"
#include "ulx_pkulx/key_files.h"
#include "ulx_pkulx/listing.h"
#include "ulx_pkulx/tool_files.h"
#include "ulx_pkulx/numbers.h"

namespace ulx::pkulx_tool {

namespace {

using S = ULXProgSign;

// A public key file, PEM or 64 bytes, is small.
constexpr uint64_t kPublicKeyFileMax = 16 * 1024;

// The numbers are kept as text, so that an empty string can mean "not given". headerFields parses
// them, with a message that names the option.
struct Options {
    std::string image_path, out_path, type, family, chip, base, version, se_version, name,
        timestamp, product_id, aes_key, bootloader_key, signing_key;
    bool lz4 = false, plain = false;
};

// Returns the status so that a caller can print and leave in one statement; in the helpers below
// the same int becomes a filled optional, which means failure.
int usage(const std::string& text) {
    std::fprintf(stderr, "ulx_pkulx pack: %s\n", text.c_str());
    return kExitUsage;
}

// A type by its name (either case, '_' or '-' for the blank: "boot_prog") or its code.
std::optional<uint8_t> typeCode(const std::string& text) {
    std::string wanted;
    for (const char c : text) {
        // "boot_prog" and "Boot-Prog" both become "BOOT PROG". The cast to unsigned char is needed
        // because toupper is undefined for the negative values that a plain char may hold.
        wanted.push_back(c == '_' || c == '-' ? ' '
                                              : static_cast<char>(std::toupper(
                                                    static_cast<unsigned char>(c))));
    }
    // The comparison is exact, so only a table name in upper case with blanks between its words
    // can match the converted text.
    for (const auto& [code, name] : S::typeTable()) {
        if (wanted == name) return code;
    }
    // The text is tried as a number only after no name matched. The bound of 255 makes the casts
    // to uint8_t lossless: 256 is refused here instead of wrapping to 0. A code for which typeName
    // knows no name is refused too.
    const auto code = parseNumber(text, 255);
    if (code && S::typeName(static_cast<uint8_t>(*code)) != S::PKULX_UNKNOWN_NAME) {
        return static_cast<uint8_t>(*code);
    }
    return std::nullopt;
}

std::string baseName(const std::string& path) {
    // "fw/app.bin" gives "app.bin" and "app.bin" stays as it is. "fw/" gives an empty name, which
    // unstorableName then refuses.
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The reason a name cannot go into the container as it is, or empty: the container keeps
// printable ASCII only, and without the FILENAME record 31 characters at most.
std::string unstorableName(const std::string& name, bool plain) {
    if (name.empty()) return "it is empty";
    for (const char c : name) {
        // Bytes of a UTF-8 name are refused whether char is signed or not: 0xD0 is negative and
        // below 0x20 in one case, and above 0x7E in the other.
        if (c < 0x20 || c > 0x7E) return "a container keeps printable ASCII characters only";
        // Only --name can bring a slash this far, because baseName cuts the default name behind
        // the last one.
        if (c == '/') return "a container keeps the name without directories";
    }
    // With --plain a name of 31 characters passes and one of 32 is refused; without it the length
    // is not limited here.
    if (plain && name.size() > 31) {
        return "a container without signature block keeps 31 characters at most";
    }
    return "";
}

void addOptions(CLI::App& app, Options& o) {
    // A repeated option takes its last value, so that a script may add to a common command.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Not marked as required, because a key image has no image file; checkCombination asks for it
    // once the type is known. The same holds for --base, which headerFields demands by type.
    app.add_option("IMAGE", o.image_path, "firmware image to pack (not for --type KEY)");
    app.add_option("-o,--output", o.out_path, "container file to write")->required();
    app.add_option("--type", o.type,
                   "image type: BOOT, PROGBOARD, BOOT_RAM, APP, KEY, EXTENSION, SE, BOOT_PROG, "
                   "TUNE_RAM, or its code")
        ->required();
    app.add_option("--family", o.family, "chip family code (4: EFR32ZG23, 5: EFR32MG24, ...)")
        ->required();
    app.add_option("--chip", o.chip, "chip code within the family (0: an old chip code in --family)")
        ->required();
    app.add_option("--base", o.base,
                   "flash address of the image's first byte (needed except for KEY and SE, "
                   "which have none)");
    app.add_option("--version", o.version, "application version found in the image (default 0)");
    app.add_option("--se-version", o.se_version,
                   "lowest secure-element version the image works with (default 0)");
    app.add_option("--name", o.name, "source name to record (default: the image's file name)");
    app.add_option("--timestamp", o.timestamp,
                   "packing time in seconds since 1970 (default: now; fixed for reproducible "
                   "output)");
    app.add_option("--product-id", o.product_id,
                   "16-byte product identifier of an APP image, 32 hexadecimal digits (default: "
                   "zero)");
    app.add_flag("--lz4", o.lz4, "compress the image with LZ4 (not for KEY, SE and BOOT_PROG)");
    app.add_option("--aes-key", o.aes_key,
                   "private file (mode 0600) with the AES-256 key and IV: 48 bytes or 96 "
                   "hexadecimal digits; encrypts the container");
    app.add_flag("--plain", o.plain, "write the inner container only, without signature block");
    app.add_option("--bootloader-key", o.bootloader_key,
                   "KEY: private file with the 16-byte bootloader key (16 bytes or 32 "
                   "hexadecimal digits)");
    app.add_option("--signing-public-key", o.signing_key,
                   "KEY: the bootloader-signing public key, PEM (P-256) or 64 bytes X then Y");
}

// The header's fields from the options, checked against the type; the exit status on failure.
std::optional<int> headerFields(const Options& o, uint8_t type, PkulxHeaderFields& h) {
    // The fields are filled one after the other, so h may be half set after a failure. packCommand
    // leaves at once in that case and does not use it.
    h.type = type;
    const bool key_image = type == S::PKULX_TYPE_KEY;
    const bool no_address = key_image || type == S::PKULX_TYPE_SE;
    const auto family = parseNumber(o.family, 255);
    const auto chip = parseNumber(o.chip, 255);
    if (!family || !chip) return usage("--family and --chip take a number from 0 to 255");
    h.family = static_cast<uint8_t>(*family);
    h.chip = static_cast<uint8_t>(*chip);
    // The translated pair serves the table lookup only. The header fields were set above from the
    // codes as typed, so with --chip 0 the old chip code stays in the family field.
    const auto [real_chip, real_family] = S::old_chip_family(h.chip, h.family);
    if (real_chip == S::CHIP_UNKNOWN || real_family == S::FAMILY_UNKNOWN ||
        !S::chipName(real_family, real_chip)) {
        return usage("--family " + o.family + " --chip " + o.chip +
                     " is no chip of the family table");
    }
    if (no_address) {
        // An optional without a value compares unequal to 0, so this one test refuses both a real
        // address and text that is no number. "0" and "0x0" pass.
        if (!o.base.empty() && parseNumber(o.base, UINT32_MAX) != 0u) {
            return usage("an image of type " + S::typeName(type) +
                         " has no flash address of its own: --base must be 0 or left out");
        }
    } else {
        if (o.base.empty()) return usage("--base is needed for an image of type " + S::typeName(type));
        const auto base = parseNumber(o.base, UINT32_MAX);
        if (!base) return usage("--base takes a 32-bit address");
        h.base_addr = static_cast<uint32_t>(*base);
    }
    for (const auto& [text, field, option] :
         {std::tuple{&o.version, &h.version_app, "--version"},
          std::tuple{&o.se_version, &h.se_version, "--se-version"}}) {
        // An option that was left out keeps the value its field already has in PkulxHeaderFields.
        if (text->empty()) continue;
        const auto v = parseNumber(*text, UINT32_MAX);
        if (!v) return usage(std::string(option) + " takes a 32-bit number");
        *field = static_cast<uint32_t>(*v);
    }
    // Tested on the parsed number, hence after the loop: "--version 0" is accepted for a key image
    // just like leaving the option out.
    if (key_image && h.version_app != 0) {
        return usage("a key image has no version: leave --version out");
    }
    if (!o.timestamp.empty()) {
        const auto t = parseNumber(o.timestamp, UINT64_MAX);
        if (!t) return usage("--timestamp takes whole seconds since 1970");
        h.timestamp = *t;
    } else {
        h.timestamp = static_cast<uint64_t>(std::time(nullptr));
    }
    if (!o.product_id.empty()) {
        if (type != S::PKULX_TYPE_APP) return usage("only an APP image carries a product id");
        // Both lengths are tested, 32 characters of text and 16 decoded bytes, so the copy below
        // moves exactly 16 bytes into the header.
        const auto id = o.product_id.size() == 32 ? parseHexText(o.product_id) : std::nullopt;
        if (!id || id->size() != 16) return usage("--product-id takes 32 hexadecimal digits");
        std::copy(id->begin(), id->end(), h.product_id.begin());
    }
    return std::nullopt;
}

// The image (or a key image's payload) and the FILEMD5 input; the exit status on failure.
std::optional<int> imageOf(const Options& o, uint8_t type, PkulxPackRequest& request) {
    std::string why;
    if (type != S::PKULX_TYPE_KEY) {
        // One byte over the bound is enough to tell that the image is too large.
        auto image = readWholeFile(o.image_path, PKULX_MAX_IMAGE_SIZE, &why);
        // This text must stay equal to the one readWholeFile sets for FileFault::TooLarge. It is
        // what gives an oversized image exit status 1, while other read failures count as usage
        // errors with status 2.
        if (!image && why == "file too large") {
            std::fprintf(stderr, "ulx_pkulx pack: %s: the image is 4 MiB or more\n",
                         printable(o.image_path).c_str());
            return kExitInvalid;
        }
        if (!image) return usage(printable(o.image_path) + ": " + why);
        request.image = std::move(*image);
        return std::nullopt;
    }
    // Receives the content of the key file beside the parsed key, because the MD5 below is taken
    // over the files. Once the key has been read, each way out of this function wipes both.
    std::string key_file;
    auto bootloader_key = readBootloaderKeyFile(o.bootloader_key, key_file, &why);
    if (!bootloader_key) return usage(printable(why));
    const auto public_file = readWholeFile(o.signing_key, kPublicKeyFileMax, &why);
    if (!public_file) {
        crypto::cleanse(key_file);
        crypto::cleanse(bootloader_key->data(), bootloader_key->size());
        return usage(printable(o.signing_key) + ": " + why);
    }
    const auto signing_key = pkulxParseSigningPublicKey(*public_file, &why);
    if (!signing_key) {
        crypto::cleanse(key_file);
        crypto::cleanse(bootloader_key->data(), bootloader_key->size());
        return usage(printable(o.signing_key) + ": " + why);
    }
    // FILEMD5 of a key image: its two files, one after the other.
    Bytes both(key_file.begin(), key_file.end());
    crypto::cleanse(key_file);
    both.insert(both.end(), public_file->begin(), public_file->end());
    // The hash covers the files as they are on disk, key file first. The same bootloader key
    // stored as 16 raw bytes or as 32 hexadecimal digits therefore gives two different MD5 values.
    // For other image types source_md5 is not set here.
    request.source_md5 = crypto::md5(both);
    crypto::cleanse(both);
    // The payload contains the bootloader key, so request.image is a secret from here on;
    // packCommand wipes it after packing.
    request.image = pkulxKeyPayload(*bootloader_key, *signing_key);
    crypto::cleanse(bootloader_key->data(), bootloader_key->size());
    return std::nullopt;
}

// Type, flags and files that do not go together; the exit status on failure.
std::optional<int> checkCombination(const Options& o, uint8_t type) {
    const std::string name = S::typeName(type);
    if (type == S::PKULX_TYPE_KEY) {
        if (!o.image_path.empty()) {
            return usage("a key image is made from --bootloader-key and --signing-public-key, "
                         "not from an image file");
        }
        // Tested before any file is opened, so imageOf can rely on both paths being there.
        if (o.bootloader_key.empty() || o.signing_key.empty()) {
            return usage("a key image needs --bootloader-key and --signing-public-key");
        }
        // The payload holds the bootloader key: it never leaves in clear.
        if (o.aes_key.empty()) {
            return usage("a key image carries the bootloader key and is packed encrypted only: "
                         "give --aes-key");
        }
    } else {
        if (o.image_path.empty()) return usage("IMAGE is needed");
        // Refused rather than ignored, so that a forgotten --type KEY does not end in an ordinary
        // image container.
        if (!o.bootloader_key.empty() || !o.signing_key.empty()) {
            return usage("--bootloader-key and --signing-public-key are for --type KEY only");
        }
    }
    // Stands outside the branches because it applies to key images as well as to the others.
    if (o.lz4 && !pkulxTypeCompressible(type)) {
        return usage("images of type " + name + " are never compressed: leave --lz4 out");
    }
    return std::nullopt;
}

}  // namespace

// The steps build on each other: the type decides which options are allowed, the header fields
// need the type, and the files are read only once the options have passed. A failing step returns
// its status directly.
int packCommand(int argc, char** argv) {
    CLI::App app{"Makes a pkulx container from a firmware image.", "ulx_pkulx pack"};
    app.allow_windows_style_options(false);  // a path "/x" is not an option "/x"
    Options o;
    addOptions(app, o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11's exit prints the help or the error and returns 0 for --help. Its various error
        // codes are all folded into the usage status.
        return app.exit(e) == 0 ? kExitValid : kExitUsage;
    }

    const auto type = typeCode(o.type);
    if (!type) return usage("unknown image type " + printable(o.type));
    if (const auto failed = checkCombination(o, *type)) return *failed;
    PkulxPackRequest request;
    if (const auto failed = headerFields(o, *type, request.header)) return *failed;
    std::string name = o.name;
    // A key image has no image file to take a name from, so the bootloader key file lends its
    // name.
    if (name.empty()) name = baseName(*type == S::PKULX_TYPE_KEY ? o.bootloader_key : o.image_path);
    const std::string why_name = unstorableName(name, o.plain);
    if (!why_name.empty()) {
        return usage("the name \"" + printable(name) + "\" cannot be stored: " + why_name);
    }
    request.header.filename = name;
    request.lz4 = o.lz4;
    request.plain = o.plain;
    if (!o.aes_key.empty()) {
        std::string why;
        request.aes = readAesKeyFile(o.aes_key, &why);
        if (!request.aes) return usage(printable(why));
    }
    if (const auto failed = imageOf(o, *type, request)) return *failed;

    PkulxPackResult packed = pkulxPack(request);
    // Wiped before the result is looked at, so a failed packing does not leave the key payload
    // behind either.
    if (*type == S::PKULX_TYPE_KEY) crypto::cleanse(request.image);
    request.aes.reset();
    if (!packed.file) {
        // A key image gets a fixed label because its image path is empty.
        const std::string what = *type == S::PKULX_TYPE_KEY ? "key image" : o.image_path;
        std::fprintf(stderr, "ulx_pkulx pack: %s: %s\n", printable(what).c_str(),
                     packed.error.c_str());
        return kExitInvalid;
    }
    // What is written must pass the decoder that the bootloader command uses.
    const ULXProgMessage messages;
    // No AES key is passed, so this proves the container's structure and not the decrypted image.
    const PkulxResult decoded = S::decoder(*packed.file, messages);
    if (!decoded.ok()) {
        std::fprintf(stderr, "ulx_pkulx pack: the container does not decode: %s\n",
                     decoded.error_str.c_str());
        return kExitInvalid;
    }
    std::string why;
    if (!writeWholeFile(o.out_path, *packed.file, 0644, &why)) return usage(printable(why));

    // The names come from the decoded container and not from the options, so the printed line
    // shows what was really stored.
    std::string details = decoded.pkulx_dict.type_name + ", " + decoded.pkulx_dict.obj_name;
    if (request.lz4) {
        details += ", LZ4 " + std::to_string(request.image.size()) + " -> " +
                   std::to_string(packed.compressed) + " bytes";
    }
    std::printf("%s: %zu bytes, image field %zu bytes (%s)\n", printable(o.out_path).c_str(),
                packed.file->size(), packed.field_size, details.c_str());
    return kExitValid;
}

}  // namespace ulx::pkulx_tool
