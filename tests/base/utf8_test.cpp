/*
 * Decodes well-formed and ill-formed UTF-8 under both policies for bad bytes: leaving them out, or
 * putting U+FFFD in their place. Each input goes through both, and the two results differ only in
 * those replacement characters.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace ulx {
namespace {

TEST(Utf8, WellFormedKeptAndEachBadByteDroppedOrReplaced) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        Bytes in;
        std::string dropped;
        std::string replaced;
    };
    // Replacement goes byte by byte, not once per broken sequence: E2 82 after the x is one
    // character cut short, yet gives two replacements.
    const Case cases[] = {
        {{'a', 'b'}, "ab", "ab"},
        {{0xC3, 0xA9}, "\xC3\xA9", "\xC3\xA9"},                              // é
        {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four bytes
        {{0xC0, 0xAF}, "", r + r},                                           // overlong
        {{0xE0, 0x80, 0xAF}, "", r + r + r},                                 // overlong
        {{0xED, 0xA0, 0x80}, "", r + r + r},                                 // surrogate
        {{0xF4, 0x90, 0x80, 0x80}, "", r + r + r + r},                       // above U+10FFFF
        {{'x', 0xE2, 0x82}, "x", "x" + r + r},                               // cut short
        {{0xFF, 'y'}, "y", r + "y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeUtf8(c.in, Utf8Invalid::Drop), c.dropped);
        EXPECT_EQ(decodeUtf8(c.in, Utf8Invalid::Replace), c.replaced);
    }
    // A null pointer with length zero is empty input.
    EXPECT_EQ(decodeUtf8(nullptr, 0, Utf8Invalid::Replace), "");
}

}  // namespace
}  // namespace ulx
