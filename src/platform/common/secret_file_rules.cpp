// The plain form of the secret-file reader and the token file, on every system.
#include "platform/secret_file.h"

#include "base/crypto.h"

namespace ulx {

std::optional<std::string> readSecretFile(const std::string& path, const std::string& what,
                                          std::string* why, size_t max_size) {
    SecretFileRules rules;
    rules.max_size = max_size;
    return readSecretFile(path, what, why, rules);
}

std::optional<std::string> readTokenFile(const std::string& path, const std::string& what,
                                         std::string* why) {
    std::optional<std::string> token = readSecretFile(path, what, why);
    if (!token) return token;
    for (const unsigned char c : *token) {
        if (c < 0x21 || c > 0x7E) {
            crypto::cleanse(*token);
            if (why) *why = "cannot use the " + what + " " + path +
                                 ": the token must be one line of visible ASCII characters";
            return std::nullopt;
        }
    }
    return token;
}

}  // namespace ulx
