// The part of reading a secret file that is the same on every system: the content read in
// chunks into one allocation, bounded, wiped on every way out but the one that returns it, a
// text file's final line end dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/secret_file.h"

namespace ulx {

// Reads a chunk of at most `size` bytes into `chunk`: the bytes read, 0 at the end of the file,
// or -1 with the system's words in `error`.
using SecretChunkReader = std::function<long(char* chunk, size_t size, std::string& error)>;

// The file's content as the rules take it; nothing, with the reason in why ("cannot read
// <named>: ...", "<named> is larger than N bytes", "<named> is empty"), otherwise.
std::optional<std::string> readSecretContent(const SecretChunkReader& read,
                                             const SecretFileRules& rules,
                                             const std::string& named, std::string* why);

}  // namespace ulx
