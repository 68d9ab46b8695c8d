// A secret kept in a file (a bridge's access token, a board's keys): read only when the file is
// a regular file that no other user may read or change, and of a bounded size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace ulx {

constexpr size_t kSecretFileMaxSize = 64 * 1024;

// The content of the file, less one final line end ("\n" or "\r\n"). Nothing, with a message
// naming the file in *why, when it cannot be opened, is not a regular file, is readable or
// writable by its group or others, is empty or larger than max_size. `what` names the file in
// the messages ("token file", "key file").
std::optional<std::string> readSecretFile(const std::string& path, const std::string& what,
                                          std::string* why, size_t max_size = kSecretFileMaxSize);

// Stricter forms for key files.
struct SecretFileRules {
    size_t max_size = kSecretFileMaxSize;
    // The file must belong to the user running the program (what keeps even root from using
    // someone else's key by mistake).
    bool own_file = false;
    // The content is binary: kept whole, no final line end taken off.
    bool binary = false;
};
std::optional<std::string> readSecretFile(const std::string& path, const std::string& what,
                                          std::string* why, const SecretFileRules& rules);

}  // namespace ulx
