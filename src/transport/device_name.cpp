/*
 * Turns the text a user gives for a device into a structured name: a network address with a
 * scheme, or a local alias optionally followed by "@" and a bridge host. The scheme is tested
 * first; otherwise the text is split at "@", the alias part is parsed, and the pieces are then
 * checked in a fixed order. Faults in the text are recorded in the result as a problem and a
 * reason, so a caller has to look at the problem before using the other fields.
 */
#include "transport/device_name.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/printable_text.h"
#include "transport/ws_bridge.h"

namespace ulx {

const char* const kTcpKeepsSpeed = "tcp:// ports keep the server's line speed; use rfc2217://";
const char* const kTcpKeepsParity = "tcp:// ports keep the server's parity; use rfc2217://";

namespace {

struct Scheme {
    const char* prefix;
    NetworkAddress::Kind kind;
};
// Prefixes must be in lower case: schemeOf lowers only the name's characters before comparing.
constexpr Scheme kSchemes[] = {
    {"rfc2217://", NetworkAddress::Kind::Rfc2217},
    {"tcp://", NetworkAddress::Kind::Tcp},
};

const Scheme* schemeOf(const std::string& name) {
    for (const auto& s : kSchemes) {
        const size_t n = std::strlen(s.prefix);
        if (name.size() < n) continue;
        bool same = true;
        for (size_t i = 0; i < n && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(name[i])) == s.prefix[i];
        }
        if (same) return &s;
    }
    return nullptr;
}

// The colon and percent sign admit IPv6 addresses with a zone, such as fe80::1%eth0. An
// unbracketed host with a colon is refused before this test.
bool hostCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           c == ':' || c == '%';
}

// Empty text counts as not numeric, which keeps it away from std::stoul in the callers.
bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool startsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// COMn (either case), or \\.\COMn as Windows spells a port beyond COM9: the number, or 0.
unsigned comNumber(const std::string& name) {
    std::string rest = name;
    if (startsWith(rest, "\\\\.\\")) rest = rest.substr(4);
    if (!startsWithNoCase(rest, "COM")) return 0;
    const std::string digits = rest.substr(3);
    // A leading zero or more than three digits means no COM number, so the result is 1 to 999, or
    // 0 for "COM0" and "COM01". The length limit also keeps std::stoul in range.
    if (!allDigits(digits) || digits[0] == '0' || digits.size() > 3) return 0;
    return static_cast<unsigned>(std::stoul(digits));
}

// The host and port of rfc2217:// and tcp:// names; why names what is wrong, when something is.
void parseNetwork(const Scheme& scheme, const std::string& name, DeviceName& out) {
    NetworkAddress& a = out.network;
    a.kind = scheme.kind;
    // Clears what was parsed so far, so a refused name never carries half an address.
    const auto fail = [&](const std::string& reason) {
        a.host.clear();
        a.port = 0;
        out.problem = DeviceName::Problem::BadNetworkAddress;
        out.why = reason;
    };
    const std::string form = std::string(scheme.prefix) + "HOST:PORT";
    const std::string rest = name.substr(std::strlen(scheme.prefix));
    std::string port;
    // For "[::1]:4000" the bracket closes at index 4, the host is the three characters from index
    // 1, and the port starts at index 6. The size test has to precede the look at the character
    // after the bracket.
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return fail("the address needs a host and a port number (" + form + ")");
        a.host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos)
            return fail("the address needs a host and a port number (" + form + ")");
        a.host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        // The split was at the last colon, so "::1:4000" leaves "::1" as host. Another colon there
        // makes the boundary between address and port ambiguous, hence the demand for brackets.
        if (a.host.find(':') != std::string::npos)
            return fail("an IPv6 address goes in brackets (" + std::string(scheme.prefix) +
                        "[::1]:PORT)");
    }
    if (a.host.empty()) return fail("the address needs a host and a port number (" + form + ")");
    if (!std::all_of(a.host.begin(), a.host.end(), hostCharacter))
        return fail("the host holds characters no host name or address has");
    // Five digits at most keeps std::stoul from overflowing; the range test below then refuses
    // values such as 0 and 70000.
    if (!allDigits(port) || port.size() > 5) return fail("the port number must be from 1 to 65535");
    const unsigned long number = std::stoul(port);
    if (number < 1 || number > 65535) return fail("the port number must be from 1 to 65535");
    a.port = static_cast<uint16_t>(number);
}

}  // namespace

std::optional<uint64_t> parseAliasNumber(const std::string& text) {
    std::string digits = text;
    int base = 10;
    // A prefix counts only with something after it: "0x1A" gives 26, while "0x" stays decimal and
    // fails at the "x". Leading zeros alone do not change the base, so "010" is 10.
    if (digits.size() > 2 && digits[0] == '0') {
        const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
        if (p == 'x') base = 16;
        if (p == 'o') base = 8;
        if (p == 'b') base = 2;
        if (base != 10) digits = digits.substr(2);
    }
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        if (d >= base) return std::nullopt;
        // Tests for overflow before multiplying. In base 10 with value 1844674407370955161, a next
        // digit of 5 gives exactly UINT64_MAX and passes; a 6 is refused.
        if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            return std::nullopt;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return value;
}

DeviceAlias parseDeviceAlias(const std::string& text) {
    DeviceAlias a;
    a.text = text;
    std::string body = text;
    // Starts at 0 for a text without "#"; it becomes empty only when something after "#" fails to
    // parse, including nothing at all.
    std::optional<uint64_t> index = 0;
    const size_t hash = text.find('#');
    if (hash != std::string::npos) {
        index = parseAliasNumber(text.substr(hash + 1));
        body = text.substr(0, hash);
    }
    if (startsWith(body, "vidpid:")) {
        a.kind = DeviceAlias::Kind::VidPid;
        const auto value = parseAliasNumber(body.substr(7));
        if (value) a.vidpid = *value;
        if (!value) a.problem = "the value after \"vidpid:\" is not a number";
    } else if (startsWith(body, "uuid:")) {
        a.kind = DeviceAlias::Kind::Uuid;
        a.serial = body.substr(5);
        if (a.serial.empty()) a.problem = "the serial number after \"uuid:\" is empty";
    } else {
        // A device name itself: an index on it plays no part.
        a.device = body;
        a.com = comNumber(body);
        // A zero from comNumber means no COM form, so "COM0" is kept as a path. Returning here
        // skips the index check, so a bad index on a plain device name raises no problem.
        a.kind = a.com ? DeviceAlias::Kind::Com : DeviceAlias::Kind::Path;
        return a;
    }
    if (index) a.index = *index;
    // An earlier problem with the value itself takes precedence over a bad index.
    if (!index && a.problem.empty()) a.problem = "the index after \"#\" is not a number";
    return a;
}

DeviceName parseDeviceName(const std::string& text) {
    using Problem = DeviceName::Problem;
    DeviceName d;
    d.text = text;
    // Tested before the split at "@", so an "@" inside a network address is never taken for a
    // bridge separator.
    if (const Scheme* scheme = schemeOf(text)) {
        d.kind = DeviceName::Kind::Network;
        parseNetwork(*scheme, text, d);
        return d;
    }
    const size_t at = text.find('@');
    d.alias = parseDeviceAlias(text.substr(0, at));
    if (at != std::string::npos) {
        const std::string rest = text.substr(at + 1);
        // Text from a second "@" on is dropped: "A@B@C" gives alias "A" and host "B".
        d.host = rest.substr(0, rest.find('@'));
        if (!d.host.empty()) d.kind = DeviceName::Kind::Bridged;
    }
    // Each check below returns at the first fault, so their order decides which one is reported:
    // "@HOST" is an empty device, whatever the host looks like, and a bad alias comes last.
    const auto problem = [&](Problem p, std::string why) {
        d.problem = p;
        d.why = std::move(why);
        return d;
    };
    if (d.alias.text.find_first_not_of(" \t") == std::string::npos)
        return problem(Problem::EmptyDevice, "the device name is empty");
    if (at != std::string::npos && d.host.empty())
        return problem(Problem::EmptyBridgeAddress, "the bridge address after \"@\" is empty");
    if (d.bridged()) {
        const BridgeAddress address = parseBridgeAddress(d.host);
        if (!address.valid) {
            return problem(Problem::BadBridgeAddress, printableText(d.host) +
                                                          " is not a bridge address: " +
                                                          address.problem);
        }
    }
    if (!d.alias.problem.empty()) return problem(Problem::BadAlias, d.alias.problem);
    return d;
}

}  // namespace ulx
