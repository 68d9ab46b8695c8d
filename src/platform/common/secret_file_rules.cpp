// The plain form of the secret-file reader and the token file, on every system.
#include "platform/secret_file.h"

#include "base/crypto.h"
#include "platform/common/secret_content.h"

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

std::optional<std::string> readSecretContent(const SecretChunkReader& read,
                                             const SecretFileRules& rules,
                                             const std::string& named, std::string* why) {
    auto fail = [&](const std::string& text, std::string& content, char* chunk,
                    size_t size) -> std::optional<std::string> {
        crypto::cleanse(content);
        crypto::cleanse(chunk, size);
        if (why) *why = text;
        return std::nullopt;
    };
    std::string content;
    // One allocation, so that no stray copy of the secret is left behind by a reallocation.
    content.reserve(rules.max_size + 1);
    char chunk[4096];
    for (;;) {
        std::string error;
        const long n = read(chunk, sizeof chunk, error);
        if (n < 0) return fail("cannot read " + named + ": " + error, content, chunk, sizeof chunk);
        if (n == 0) break;
        if (content.size() + static_cast<size_t>(n) > rules.max_size) {
            return fail(named + " is larger than " + std::to_string(rules.max_size) + " bytes",
                        content, chunk, sizeof chunk);
        }
        content.append(chunk, static_cast<size_t>(n));
    }
    crypto::cleanse(chunk, sizeof chunk);
    if (!rules.binary && !content.empty() && content.back() == '\n') {
        content.pop_back();
        if (!content.empty() && content.back() == '\r') content.pop_back();
    }
    if (content.empty() && !rules.allow_empty) {
        if (why) *why = named + " is empty";
        return std::nullopt;
    }
    return content;
}

}  // namespace ulx
