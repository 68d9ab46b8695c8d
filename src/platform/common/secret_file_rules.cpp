// The plain form of the secret-file reader, on every system.
#include "platform/secret_file.h"

namespace ulx {

std::optional<std::string> readSecretFile(const std::string& path, const std::string& what,
                                          std::string* why, size_t max_size) {
    SecretFileRules rules;
    rules.max_size = max_size;
    return readSecretFile(path, what, why, rules);
}

}  // namespace ulx
