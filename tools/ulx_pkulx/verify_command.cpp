/*
 * Checks one container and reports the result as text or JSON, with the clear image written out on
 * request. verifyCommand reads the container and the optional key, and pkulxVerify does the
 * judging. The exit status is settled before anything is reported: it starts from the verdict and
 * can still change when the extracted file cannot be written. That is why the extraction comes
 * before the printing. Results go to standard output, reasons for failure to standard error.
 */
#include "ulx_pkulx/verify_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "programmer/message.h"
#include "programmer/pkulx_verify.h"
#include "ulx_pkulx/key_files.h"
#include "ulx_pkulx/listing.h"
#include "ulx_pkulx/tool_files.h"

namespace ulx::pkulx_tool {

namespace {

struct Options {
    std::string file, aes_key, extract;
    bool json = false;
};

// {"a", "b"} gives "a, b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

nlohmann::json verifyJson(const PkulxVerifyResult& r, const std::string& extracted) {
    nlohmann::json v = {
        {"valid", r.ok()},
        {"reason", r.reason},
        {"encrypted", r.encrypted},
        {"compressed", r.compressed},
        {"checks", r.checks},
    };
    // Size and checksum are given for a proven image only; a reader of the JSON must expect these
    // keys to be absent when "valid" is false.
    if (r.ok()) {
        v["image_size"] = r.image.size();
        v["image_crc32"] = r.image_crc32;
        v["image_crc32_hex"] = hex32(r.image_crc32);
        v["length_exact"] = r.length_exact;
    }
    if (!extracted.empty()) v["extracted"] = extracted;
    return v;
}

void printVerified(const std::string& path, const PkulxVerifyResult& r,
                   const std::string& extracted) {
    const auto& d = r.decoded.pkulx_dict;
    auto line = [](const char* key, const std::string& value) {
        std::printf("  %-24s %s\n", key, value.c_str());
    };
    std::printf("%s: valid pkulx container, image checked\n", printable(path).c_str());
    line("type", std::to_string(d.type) + " (" + d.type_name + ")");
    line("obj", std::to_string(d.obj) + " (" + d.obj_name + ")");
    line("image", std::to_string(r.image.size()) + " bytes in clear, CRC-32 " +
                      hex32(r.image_crc32) +
                      (r.length_exact ? "" : " (zero fill kept: no FILEMD5 record gives the "
                                             "source length)"));
    line("checks", joined(r.checks));
    if (!extracted.empty()) line("extracted", printable(extracted));
}

}  // namespace

int verifyCommand(int argc, char** argv) {
    CLI::App app{"Proves a pkulx container: every check of the decoder and, with its key, that "
                 "the key is right and the image in clear is the one the container describes.",
                 "ulx_pkulx verify"};
    app.allow_windows_style_options(false);  // a path "/x" is not an option "/x"
    Options o;
    app.add_option("FILE", o.file, "container to check")->required();
    app.add_option("--aes-key", o.aes_key,
                   "private file (mode 0600) with the AES-256 key and IV: 48 bytes or 96 "
                   "hexadecimal digits; needed for an encrypted container");
    app.add_option("--extract", o.extract,
                   "write the image in clear to this file (mode 0600 when it was encrypted)");
    app.add_flag("--json", o.json, "print the result as one JSON object");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitValid : kExitUsage;
    }

    std::string why;
    const std::optional<Bytes> data = readWholeFile(o.file, kMaxContainerFile, &why);
    if (!data) {
        // In JSON mode a failed read still yields one object on standard output, and the reason
        // goes to standard error as well.
        if (o.json) {
            std::cout << jsonText({{"file", o.file}, {"valid", false}, {"error_str", why}})
                      << std::endl;
        }
        std::fprintf(stderr, "ulx_pkulx: %s: %s\n", printable(o.file).c_str(), why.c_str());
        return kExitUsage;
    }
    std::optional<PkulxAesKey> key;
    if (!o.aes_key.empty()) {
        key = readAesKeyFile(o.aes_key, &why);
        if (!key) {
            std::fprintf(stderr, "ulx_pkulx: %s\n", printable(why).c_str());
            return kExitUsage;
        }
    }

    const ULXProgMessage messages;
    // Without --aes-key a null pointer is passed; the KeyNeeded status below is the answer for an
    // encrypted container.
    PkulxVerifyResult r = pkulxVerify(*data, key ? &*key : nullptr, messages);
    // This was the key's last use, so it is dropped before any output is made.
    key.reset();
    std::string extracted;
    int status = r.ok() ? kExitValid : kExitInvalid;
    // Without its key the container is neither proven nor refuted, so this counts as a usage error
    // (2) and not as invalid (1).
    if (r.status == PkulxVerifyStatus::KeyNeeded) status = kExitUsage;
    // Nothing is written for a container that failed, so an existing file at that path stays
    // untouched.
    if (r.ok() && !o.extract.empty()) {
        // An image that was encrypted stays private once it is in clear.
        if (!writeWholeFile(o.extract, r.image, r.encrypted ? 0600 : 0644, &why)) {
            std::fprintf(stderr, "ulx_pkulx: %s\n", printable(why).c_str());
            status = kExitUsage;
        } else {
            extracted = o.extract;
        }
    }
    if (o.json) {
        nlohmann::json j = toJson(o.file, data->size(), r.decoded);
        // The two "valid" values can differ: when a good container's image cannot be written, this
        // one is false with exit status 2, while the one inside "verify" stays true.
        j["valid"] = r.ok() && status == kExitValid;
        j["verify"] = verifyJson(r, extracted);
        std::cout << jsonText(j) << std::endl;
    } else if (status == kExitValid) {
        printVerified(o.file, r, extracted);
    }
    if (r.status == PkulxVerifyStatus::KeyNeeded) {
        std::fprintf(stderr, "ulx_pkulx: %s: %s (--aes-key FILE)\n", printable(o.file).c_str(),
                     r.reason.c_str());
    } else if (!r.ok()) {
        std::fprintf(stderr, "ulx_pkulx: %s: invalid pkulx container: %s\n",
                     printable(o.file).c_str(), r.reason.c_str());
    }
    // Comes last because printVerified and verifyJson still read the image's size. An image that
    // was stored in clear is no secret and is not wiped.
    if (r.encrypted) crypto::cleanse(r.image);
    return status;
}

}  // namespace ulx::pkulx_tool
