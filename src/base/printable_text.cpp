#include "base/printable_text.h"

#include <cctype>

#include "base/utf8.h"

namespace ulx {

std::string splitHexBuff(const uint8_t* data, size_t size, size_t row, const std::string& prefix,
                         bool no_ss) {
    if (row == 0) row = 32;
    const size_t full = size / row;
    const size_t rest = size % row;
    std::string text;
    text.reserve(size * 3 + (full + 1) * (prefix.size() + 1));
    static const char kHex[] = "0123456789ABCDEF";
    auto put = [&](uint8_t b) {
        text += ' ';
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
    };
    if (full > 0 && !no_ss) text += "\n" + prefix;
    size_t pos = 0;
    for (size_t r = 0; r < full; ++r) {
        for (size_t i = 0; i < row; ++i) put(data[pos++]);
        if (!(r + 1 == full && rest == 0)) text += "\n" + prefix;
    }
    for (size_t i = 0; i < rest; ++i) put(data[pos++]);
    return text;
}

std::string printableText(std::string_view text, bool escape_backslash) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || (escape_backslash && c == '\\')) {
            out += "\\x";
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string printableName(std::string_view name) {
    static const char kDigits[] = "0123456789ABCDEF";
    const auto* data = reinterpret_cast<const uint8_t*>(name.data());
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const uint8_t c = data[i];
        const size_t n = c >= 0x80 ? utf8SequenceLength(data, name.size(), i) : 1;
        if (n > 1) {
            out.append(name.substr(i, n));
            i += n;
            continue;
        }
        if (c < 0x20 || c == 0x7F || c == '\\' || c >= 0x80) {
            out += "\\x";
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0x0F]);
        } else {
            out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    return out;
}

std::string splitHexBuff(const std::optional<Bytes>& buffer, size_t row, const std::string& prefix,
                         bool no_ss) {
    if (!buffer) return "NONE";
    return splitHexBuff(buffer->data(), buffer->size(), row, prefix, no_ss);
}

std::string lowerFirst(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string shellQuote(const std::string& word) {
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "@%+=:,./_-") == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace ulx
