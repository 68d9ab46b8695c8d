#include "ulx_pkulx/key_files.h"

#include "base/crypto.h"
#include "platform/secret_file.h"
#include "programmer/pkulx_key_image.h"

namespace ulx::pkulx_tool {

namespace {

// A key file is a few dozen bytes; a larger one is no key file.
constexpr size_t kKeyFileMax = 4096;

std::optional<std::string> readKeyFile(const std::string& path, const char* what,
                                       std::string* why) {
    SecretFileRules rules;
    rules.max_size = kKeyFileMax;
    rules.own_file = true;
    rules.binary = true;
    return readSecretFile(path, what, why, rules);
}

}  // namespace

std::optional<PkulxAesKey> readAesKeyFile(const std::string& path, std::string* why) {
    std::optional<std::string> content = readKeyFile(path, "key file", why);
    if (!content) return std::nullopt;
    std::string reason;
    std::optional<PkulxAesKey> key = pkulxParseAesKey(*content, &reason);
    if (!key && why) *why = "key file " + path + ": " + reason;
    return key;
}

std::optional<std::array<uint8_t, 16>> readBootloaderKeyFile(const std::string& path,
                                                             std::string& file_bytes,
                                                             std::string* why) {
    std::optional<std::string> content = readKeyFile(path, "bootloader key file", why);
    if (!content) return std::nullopt;
    file_bytes = *content;
    std::string reason;
    auto key = pkulxParseBootloaderKey(*content, &reason);
    if (!key) {
        crypto::cleanse(file_bytes);
        if (why) *why = "bootloader key file " + path + ": " + reason;
    }
    return key;
}

}  // namespace ulx::pkulx_tool
