// Text from outside made fit for a terminal or a log line, and hexadecimal dumps of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace ulx {

// Hexadecimal dump: " %02X" per byte, rows of `row` bytes separated by a line end and prefix.
// No buffer at all gives "NONE".
std::string splitHexBuff(const std::optional<Bytes>& buffer, size_t row = 32,
                         const std::string& prefix = "", bool no_ss = false);
std::string splitHexBuff(const uint8_t* data, size_t size, size_t row = 32,
                         const std::string& prefix = "", bool no_ss = false);
// A text that came from outside (a board, a file, a command line) made safe for a terminal:
// each control character (bytes below 0x20, and 0x7F) is shown as \xNN; everything else,
// UTF-8 included, stays as it is. With escape_backslash a backslash is shown as \x5C too, so
// that an escape in the output can always be told from one in the text.
std::string printableText(std::string_view text, bool escape_backslash = false);
// The text with its first letter in lower case (a system error message inside a sentence).
std::string lowerFirst(std::string text);

// A name from outside that is not meant to be read as text of its own (a file path given on
// the command line): like printableText with escape_backslash, and every byte that is not
// part of well-formed UTF-8 shown as \xNN as well, so that the name shown is the name given.
std::string printableName(std::string_view name);

// One word quoted for a POSIX shell: as it is when it holds only safe characters, else in
// single quotes (a command the user is told to run).
std::string shellQuote(const std::string& word);

}  // namespace ulx
