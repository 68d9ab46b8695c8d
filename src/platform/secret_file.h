// A secret kept in a file (a bridge's access token, a board's keys): read only when the file is
// a regular file of the running user (or root) that no other user may read or change, and of a
// bounded size. ulx_cpc and ulx_bridge read their secrets here alone, so that both take and
// refuse the same files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace ulx {

constexpr size_t kSecretFileMaxSize = 64 * 1024;

// The content of the file, less one final line end ("\n" or "\r\n"). Nothing, with a message
// naming the file in *why, when it cannot be opened, is not a regular file, is owned by another
// user than the running one or root, is readable or writable by its group or others, is empty
// or larger than max_size. `what` names the file in the messages ("token file", "key file").
std::optional<std::string> readSecretFile(const std::string& path, const std::string& what,
                                          std::string* why, size_t max_size = kSecretFileMaxSize);

// A token file: a secret file holding one line of visible ASCII characters (a token travels in
// an HTTP header), with or without its line end. Anything else (blanks, a second line, bytes
// beyond ASCII, a NUL) is refused with "cannot use the <what> <path>: the token must be one
// line of visible ASCII characters".
std::optional<std::string> readTokenFile(const std::string& path, const std::string& what,
                                         std::string* why);

// Stricter forms for key files.
struct SecretFileRules {
    size_t max_size = kSecretFileMaxSize;
    // The file must belong to the user running the program (what keeps even root from using
    // someone else's key by mistake).
    bool own_file = false;
    // The content is binary: kept whole, no final line end taken off.
    bool binary = false;
    // An empty file is one with nothing in it, not a fault (a keys file before its first key).
    bool allow_empty = false;
};
std::optional<std::string> readSecretFile(const std::string& path, const std::string& what,
                                          std::string* why, const SecretFileRules& rules);

}  // namespace ulx
