// The message printer and its language tables. The container decoder takes its failure texts
// from the tables of the printer its caller hands in.
#pragma once

#include <string>

namespace ulx {

// Constant texts, each under a name that begins with its kind.
struct ULXProgMessageLanguage {
    const char* STRING_ERROR_DECODE_SMALL = "The data to decode is too small.";
    const char* STRING_ERROR_DECODE_CRC = "The checksum of the decoded data does not match.";
    const char* STRING_ERROR_DECODE_DATA =
        "The decoded data is not valid even though the checksum matches.";
    const char* STRING_ERROR_CHIP_DECODE_INT =
        "It was not possible to recognize the chip in the format.";
};

// Console printer with language tables. Creating one also sets up terminal colours; further
// printers in the same run change nothing more.
class ULXProgMessage {
  public:
    ULXProgMessage();

    ULXProgMessageLanguage lang;

    // Whether ANSI colour sequences go to standard output (a terminal that is not "dumb").
    static bool colourEnabled();
    // text wrapped in the colour sequence (an SGR code such as "31") when colours are on.
    static std::string colour(const std::string& text, const char* sgr);
};

}  // namespace ulx
