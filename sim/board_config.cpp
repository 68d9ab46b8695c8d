/*
 * Turns textual settings, such as those given with --set, into the BoardConfig of the simulated
 * board. A table pairs each key name with its help text and a setter that parses the value and
 * stores it. A second table names profiles, which are lists of such key and value pairs. Settings
 * are applied in layers, each overriding the one before: built-in defaults, then the listed
 * profiles, then the explicit keys. A bad value or an unknown name ends parsing with
 * std::invalid_argument, so the caller gets a complete configuration or none. The help text is
 * generated from the same two tables.
 */
#include "board_config.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/board_ids.h"

namespace sim {

namespace {

using Setter = std::function<void(BoardConfig&, const std::string&)>;

// One row of the settings table. The setter parses the text itself and reports a bad value through
// refuse(), giving just the reason, because apply() adds the key and the value to the message.
struct Key {
    const char* name;
    const char* help;
    Setter set;
};

// Must throw std::invalid_argument, the one type apply() catches to add the key and value. Being
// noreturn, it lets a function such as flag() end in a refusal without a return statement.
[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument(what); }

// Reads an unsigned number, decimal or hexadecimal after 0x, with max as the inclusive limit. A
// leading zero does not mean octal: "010" is ten. A bare "0x" is too short to count as a prefix,
// so it stays decimal and is refused at the x.
uint64_t number(const std::string& text, uint64_t max) {
    std::string digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        base = 16;
    }
    // UINT64_MAX has 20 decimal digits, so no valid decimal number without leading zeros is cut
    // off here. The count includes leading zeros and excludes the 0x.
    if (digits.empty() || digits.size() > 20) refuse("not a number");
    // std::stoull alone would be too lenient: it skips leading blanks, accepts a sign and stops at
    // the first foreign character, so "-1" would wrap to a huge value and "12ab" would read as 12.
    // Checking every character first also refuses a doubled prefix such as "0x0x12".
    for (char c : digits) {
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c))
                         : std::isdigit(static_cast<unsigned char>(c)))) {
            refuse("not a number");
        }
    }
    uint64_t value = 0;
    // Twenty digits can still exceed 64 bits, as 99999999999999999999 does. std::stoull then
    // throws std::out_of_range, which is not a std::invalid_argument and would pass through
    // apply() without the key in its message, so it is converted here.
    try {
        value = std::stoull(digits, nullptr, base);
    } catch (const std::exception&) {
        refuse("out of range");
    }
    if (value > max) refuse("out of range (at most " + std::to_string(max) + ")");
    return value;
}

// Takes exactly two digits per byte, with no 0x prefix and no separators, in the order written.
std::vector<uint8_t> hexBytes(const std::string& text, size_t length) {
    if (text.size() != length * 2) refuse("needs " + std::to_string(length * 2) + " hex digits");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        // The added prefix makes number() read the pair as hexadecimal and refuse other
        // characters: "1F" becomes "0x1F", which is 31.
        out.push_back(static_cast<uint8_t>(number("0x" + text.substr(i, 2), 0xFF)));
    }
    return out;
}

// The words are matched exactly, so "ON" and an empty text are both refused.
bool flag(const std::string& text) {
    if (text == "1" || text == "on" || text == "yes" || text == "true") return true;
    if (text == "0" || text == "off" || text == "no" || text == "false") return false;
    refuse("expects 1 or 0");
}

// A 16-byte manufacturing string token: the text, padded with erased bytes.
std::optional<std::vector<uint8_t>> stringToken(const std::string& text) {
    // An absent token differs from an empty one: "none" gives no value at all, while an empty text
    // gives 16 bytes of 0xFF. A token that literally reads "none" therefore cannot be set.
    if (text == "none") return std::nullopt;
    if (text.size() > 16) refuse("at most 16 characters");
    std::vector<uint8_t> token(text.begin(), text.end());
    // "Tarnwell" has 8 characters, so 8 bytes of 0xFF follow it; a text of 16 characters gets no
    // padding and no terminator.
    token.resize(16, 0xFF);
    return token;
}

// CRC-16/X-25 of an installation code, sent least significant byte first.
uint16_t installCodeCrc(const std::vector<uint8_t>& code) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : code) {
        crc ^= b;
        // Bits are processed lowest first, which is why the register shifts right and the
        // polynomial 0x1021 appears in its bit-reversed form, 0x8408.
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    // The inversion is done in int, so the cast is what drops the set upper bits and leaves the
    // 16-bit result.
    return static_cast<uint16_t>(~crc);
}

// Builds a 20-byte token: 2 bytes of flags, the 16 code bytes and 2 bytes of CRC. The CRC is
// worked out from the text given, so the user enters the code without it.
std::optional<std::vector<uint8_t>> installCodeToken(const std::string& text) {
    if (text == "none") return std::nullopt;
    const std::vector<uint8_t> code = hexBytes(text, 16);
    std::vector<uint8_t> token = {0x06, 0x00};  // flags: a 16-byte code
    token.insert(token.end(), code.begin(), code.end());
    // Calculated over the code alone, not over the flag bytes already in the token. Its low byte
    // goes first: a CRC of 0x1234 is stored as 34 12.
    const uint16_t crc = installCodeCrc(code);
    token.push_back(crc & 0xFF);
    token.push_back(crc >> 8);
    return token;
}

// Comma-separated UART speeds.
std::set<uint32_t> speedSet(const std::string& text) {
    std::set<uint32_t> out;
    std::stringstream list(text);
    std::string item;
    // A trailing comma is harmless because getline yields no item after it, but an empty item in
    // the middle, as in "9600,,115200", reaches number() and is refused. Repeated speeds merge in
    // the set.
    while (std::getline(list, item, ','))
        out.insert(static_cast<uint32_t>(number(item, 0xFFFFFFFF)));
    // Reached with an empty set only when the whole text is empty, since any item is either
    // inserted or refused.
    if (out.empty()) refuse("no speed");
    return out;
}

// Accepts single versions and inclusive ranges, mixed freely: "8-10,13" gives 8, 9, 10 and 13.
// Overlapping ranges merge in the set.
std::set<uint8_t> versionSet(const std::string& text) {
    std::set<uint8_t> out;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        const auto dash = item.find('-');
        // Without a dash the position is npos, so substr takes the whole item and the range is
        // that one version. Splitting at the first dash leaves "12-13" as the upper end of
        // "4-12-13", which number() refuses.
        const uint64_t low = number(item.substr(0, dash), 255);
        const uint64_t high = dash == std::string::npos ? low : number(item.substr(dash + 1), 255);
        if (high < low) refuse("empty range");
        // The counter is wider than the stored byte on purpose: a uint8_t would wrap from 255 to 0
        // and a range ending at 255 would never finish.
        for (uint64_t v = low; v <= high; ++v) out.insert(static_cast<uint8_t>(v));
    }
    if (out.empty()) refuse("no version");
    return out;
}

// Inclusive limits to pass to number(), one for each common field width.
constexpr uint64_t kU8 = 0xFF;
constexpr uint64_t kU16 = 0xFFFF;
constexpr uint64_t kU32 = 0xFFFFFFFF;
constexpr uint64_t kU64 = UINT64_MAX;

// Setters of the common kinds: a field of one part of the configuration (board, ncp, ...)
// that takes a number up to `max`, a 1/0 flag or one of a list of names.
template <typename Part, typename Field>
Setter numberAt(Part BoardConfig::*part, Field Part::*field, uint64_t max) {
    // The 64-bit result is assigned to the field without a further check, so max must not exceed
    // what the field's type can hold, or a large value would be cut silently. The member pointers
    // are captured by copy because the setter outlives this call.
    return [=](BoardConfig& c, const std::string& v) { c.*part.*field = number(v, max); };
}

template <typename Part>
Setter flagAt(Part BoardConfig::*part, bool Part::*field) {
    return [=](BoardConfig& c, const std::string& v) { c.*part.*field = flag(v); };
}

// Maps exact, case-sensitive names to field values. The list is copied into the setter, and the
// refusal text is put together once, from the same list, so the two cannot disagree.
template <typename Part, typename Field>
Setter oneOfAt(Part BoardConfig::*part, Field Part::*field,
               std::vector<std::pair<std::string, Field>> names) {
    std::string expects = "expects ";
    // Joins the names with commas and puts "or" before the last: none, key, short and silent give
    // "expects none, key, short or silent". A list of two gets just the "or".
    for (size_t i = 0; i < names.size(); ++i)
        expects += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i].first;
    return [=](BoardConfig& c, const std::string& v) {
        const auto it = std::find_if(names.begin(), names.end(),
                                     [&](const auto& name) { return name.first == v; });
        if (it == names.end()) refuse(expects);
        c.*part.*field = it->second;
    };
}

// The table is built on the first call and shared from then on. Its order is the order of the help
// text. A new key must begin with one of the prefixes in ownedKey(), or parseBoardConfig() will
// skip it when the user sets it.
const std::vector<Key>& keys() {
    using B = BoardProfile;
    using NcpFault = NcpConfig::Fault;
    using RcpFault = RcpConfig::Fault;
    using Result = InstallConfig::Result;
    static const std::vector<Key> table = {
        {"board.core_version", "firmware core version (16 bits)",
         numberAt(&BoardConfig::board, &B::core_version, kU16)},
        {"board.build_seq", "build sequence number",
         numberAt(&BoardConfig::board, &B::build_seq, kU32)},
        {"board.build_ts", "NCP build time, seconds since 1970",
         numberAt(&BoardConfig::board, &B::build_ts, kU32)},
        {"board.time_stamp", "RCP build time, seconds since 1970 (64 bits)",
         numberAt(&BoardConfig::board, &B::time_stamp, kU64)},
        {"board.hw_revision", "hardware revision (16 bits)",
         numberAt(&BoardConfig::board, &B::hw_revision, kU16)},
        {"board.sdk_version", "application version",
         numberAt(&BoardConfig::board, &B::sdk_version, kU32)},
        {"board.chip_uuid", "chip unique ID (64 bits)",
         numberAt(&BoardConfig::board, &B::chip_uuid, kU64)},
        {"board.sn", "serial-number record: valid, invalid, zero or 32 hex digits",
         [](BoardConfig& c, const std::string& v) {
             // Both words build the record from the same numbers and differ only in the last
             // argument, which is true for "valid".
             if (v == "valid" || v == "invalid") {
                 c.board.sn_raw =
                     makeSerialRecord(0x00D0A8F2C3B41E57ULL, 1731412800, 1207, v == "valid");
             } else if (v == "zero") {
                 c.board.sn_raw.assign(16, 0);
             } else {
                 // Any other text has to be the raw record itself, so a misspelt word is reported
                 // as needing 32 hex digits.
                 c.board.sn_raw = hexBytes(v, 16);
             }
         }},
        {"board.bootloader_version", "bootloader version",
         numberAt(&BoardConfig::board, &B::bootloader_version, kU32)},
        {"board.bootloader_crc32", "bootloader CRC-32 as reported",
         numberAt(&BoardConfig::board, &B::bootloader_crc32, kU32)},
        {"board.lock", "lock state code (0-3 known, 4-255 unknown)",
         numberAt(&BoardConfig::board, &B::lock_status, kU8)},
        {"board.se_version", "secure-element version",
         numberAt(&BoardConfig::board, &B::se_version, kU32)},
        {"board.image_base_min", "lowest address of the image staging window",
         numberAt(&BoardConfig::board, &B::image_base_min, kU32)},
        {"board.image_base_max", "end address of the image staging window",
         numberAt(&BoardConfig::board, &B::image_base_max, kU32)},
        {"board.page_size", "flash page size", numberAt(&BoardConfig::board, &B::page_size, kU16)},
        {"board.family", "chip family code (5 = EFR32MG24; 255 unknown)",
         numberAt(&BoardConfig::board, &B::family, kU8)},
        {"board.chip", "chip code within the family (33 = EFR32MG24B020F1536IM48)",
         numberAt(&BoardConfig::board, &B::chip, kU8)},
        {"board.crc32_key_update", "key-update CRC-32 as reported",
         numberAt(&BoardConfig::board, &B::crc32_key_update, kU32)},
        {"board.user_data_flags", "bit 0 user data valid, bit 1 user data PIN valid",
         numberAt(&BoardConfig::board, &B::user_data_flags, kU8)},
        {"board.zigbee_len", "length of the NCP board record (49, 63, 65, 70; more adds zeros)",
         numberAt(&BoardConfig::board, &B::zigbee_len, 110)},
        {"board.thread_len", "length of the RCP board record (29, 39, 41, 46; more adds zeros)",
         numberAt(&BoardConfig::board, &B::thread_len, 200)},
        {"flash.size", "flash size in bytes (addresses beyond it are refused)",
         [](BoardConfig& c, const std::string& v) { c.flash_size = number(v, 0xFFFF00); }},
        {"flash.base", "address of the flash's first byte (default 0)",
         [](BoardConfig& c, const std::string& v) {
             c.flash.base = static_cast<uint32_t>(number(v, UINT32_MAX - c.flash_size));
         }},
        {"flash.log", "append one line per flash write and install request to this file",
         [](BoardConfig& c, const std::string& v) {
             if (v.empty()) refuse("expects a file name");
             c.flash.log = v;
         }},
        {"flash.refuse_from", "the N-th flash write since power-on and every later one fail",
         [](BoardConfig& c, const std::string& v) {
             const uint64_t n = number(v, UINT32_MAX);
             // number() checks only the upper limit, so zero needs its own refusal.
             if (n == 0) refuse("counts from 1");
             c.flash.refuse_from = n;
         }},
        {"ncp.ezsp_versions", "EZSP protocol versions accepted, e.g. 8-13 or 12,13",
         [](BoardConfig& c, const std::string& v) { c.ncp.ezsp_versions = versionSet(v); }},
        {"ncp.stack_type", "EZSP stack type",
         numberAt(&BoardConfig::ncp, &NcpConfig::stack_type, kU8)},
        {"ncp.stack_version", "EZSP stack version (16 bits)",
         numberAt(&BoardConfig::ncp, &NcpConfig::stack_version, kU16)},
        {"ncp.mfg_string", "manufacturing string token (1), or none",
         [](BoardConfig& c, const std::string& v) { c.ncp.mfg_string = stringToken(v); }},
        {"ncp.board_name", "board name token (2), or none",
         [](BoardConfig& c, const std::string& v) { c.ncp.board_name = stringToken(v); }},
        {"ncp.install_code", "installation code token (10): 32 hex digits, or none",
         [](BoardConfig& c, const std::string& v) { c.ncp.install_code = installCodeToken(v); }},
        {"ncp.mfg_token_len", "length of tokens 1 and 2 as sent (normally 16)",
         [](BoardConfig& c, const std::string& v) {
             // Cuts or extends the tokens already stored: at 8, "TWB-MG24-ZT" becomes "TWB-MG24",
             // and at 20 a 16-byte token gains four bytes of 0xFF. A token set to "none" stays
             // absent, while length 0 leaves a token that is present but empty.
             const size_t n = number(v, 64);
             if (c.ncp.mfg_string) c.ncp.mfg_string->resize(n, 0xFF);
             if (c.ncp.board_name) c.ncp.board_name->resize(n, 0xFF);
         }},
        {"ncp.max_write",
         "largest flash write the NCP's buffer takes (1 to 113, default 113); longer ones are "
         "refused with EMBER_NO_BUFFERS",
         [](BoardConfig& c, const std::string& v) {
             const uint64_t n = number(v, 113);
             if (n == 0) refuse("takes at least one byte");
             c.ncp.max_write = n;
         }},
        {"ncp.reset_reply", "1: answer a soft reset before restarting; 0: restart silently",
         flagAt(&BoardConfig::ncp, &NcpConfig::reset_reply)},
        {"ncp.fault", "every response faulty: none, seq, frame_id, length, echo or silent",
         oneOfAt(&BoardConfig::ncp, &NcpConfig::fault,
                 {{"none", NcpFault::None},
                  {"seq", NcpFault::Seq},
                  {"frame_id", NcpFault::FrameId},
                  {"length", NcpFault::Length},
                  {"echo", NcpFault::Echo},
                  {"silent", NcpFault::Silent}})},
        {"rcp.fault", "every reply faulty: none, key, short or silent",
         oneOfAt(&BoardConfig::rcp, &RcpConfig::fault,
                 {{"none", RcpFault::None},
                  {"key", RcpFault::Key},
                  {"short", RcpFault::Short},
                  {"silent", RcpFault::Silent}})},
        {"rcp.protocol_version", "Spinel protocol version, major.minor",
         [](BoardConfig& c, const std::string& v) {
             // Both parts are required and the split is at the first dot: "4.3" gives 4 and 3,
             // while "4.3.1" is refused because "3.1" is not a number.
             const auto dot = v.find('.');
             if (dot == std::string::npos) refuse("expects major.minor");
             c.rcp.protocol_major = number(v.substr(0, dot), 127);
             c.rcp.protocol_minor = number(v.substr(dot + 1), 127);
         }},
        {"rcp.ncp_version", "co-processor version text",
         [](BoardConfig& c, const std::string& v) {
             if (v.size() > 120) refuse("at most 120 characters");
             c.rcp.ncp_version = v;
         }},
        {"rcp.ncp_version_nul", "1: end the version text with a NUL byte",
         flagAt(&BoardConfig::rcp, &RcpConfig::ncp_version_nul)},
        {"rcp.probe", "vendor probe: ok, missing (generic RCP), short, wrong, or a text",
         [](BoardConfig& c, const std::string& v) {
             const std::string id = ulx::kFirmwareProbeId;
             if (v == "ok") {
                 c.rcp.probe = id;
             } else if (v == "missing") {
                 // Clears the optional, which differs from an empty probe text: an empty value
                 // falls to the last branch and is stored as a string of length zero.
                 c.rcp.probe.reset();
             } else if (v == "short") {
                 // Drops the last character, so what remains is a correct beginning of the wrong
                 // length.
                 c.rcp.probe = id.substr(0, id.size() - 1);
             } else if (v == "wrong") {
                 // The reversed text keeps the right length, so a check of the length alone would
                 // not notice the difference.
                 c.rcp.probe = std::string(id.rbegin(), id.rend());
             } else {
                 if (v.size() > 120) refuse("at most 120 characters");
                 c.rcp.probe = v;
             }
         }},
        {"rcp.vendor", "0: generic firmware, none of the board's vendor properties",
         flagAt(&BoardConfig::rcp, &RcpConfig::vendor)},
        {"install.result", "outcome of an install: new, same, vanish or refuse",
         oneOfAt(&BoardConfig::install, &InstallConfig::result,
                 {{"new", Result::New},
                  {"same", Result::Same},
                  {"vanish", Result::Vanish},
                  {"refuse", Result::Refuse}})},
        {"install.sdk_version", "application version after an install (default old + 1)",
         numberAt(&BoardConfig::install, &InstallConfig::sdk_version, kU32)},
        {"install.se_version", "secure-element version after an install (default old + 1)",
         numberAt(&BoardConfig::install, &InstallConfig::se_version, kU32)},
        {"install.bootloader_version", "bootloader version after an install (default old + 1)",
         numberAt(&BoardConfig::install, &InstallConfig::bootloader_version, kU32)},
        {"install.on_reset",
         "1: a soft reset installs an application staged at 0x78000 since the last start",
         flagAt(&BoardConfig::install, &InstallConfig::on_reset)},
        {"uart.apply", "when a new UART speed takes effect: reset (next soft reset) or now",
         oneOfAt(&BoardConfig::uart, &UartConfig::apply_now, {{"reset", false}, {"now", true}})},
        {"uart.refuse", "1: refuse every UART speed",
         flagAt(&BoardConfig::uart, &UartConfig::refuse)},
        {"uart.refuse_speeds", "comma-separated UART speeds the board refuses (others as usual)",
         [](BoardConfig& c, const std::string& v) { c.uart.refused = speedSet(v); }},
        {"uart.stay", "1: accept a new UART speed but keep running at the old one",
         flagAt(&BoardConfig::uart, &UartConfig::stay)},
        {"uart.any", "1: accept any UART speed, also one a host cannot set",
         flagAt(&BoardConfig::uart, &UartConfig::any)},
        {"rail.refuse", "1: refuse every RAIL test request",
         flagAt(&BoardConfig::rail, &RailConfig::refuse)},
        {"rail.boot_ms", "start-up into a radio test and back out of it, in ms (default 100)",
         numberAt(&BoardConfig::rail, &RailConfig::boot_ms, 60000)},
        {"sapi.refuse", "1: the modem test refuses the test string (NAK to every try)",
         flagAt(&BoardConfig::sapi, &SapiConfig::refuse_string)},
        {"sapi.pre_ack",
         "answers to the first tries of the test string instead of ACK: a comma-separated "
         "list of nak, can (CAN and a pending frame), junk",
         [](BoardConfig& c, const std::string& v) {
             // The value replaces the whole list instead of adding to it, so an empty text leaves
             // no early answers.
             c.sapi.pre_ack.clear();
             std::stringstream list(v);
             std::string item;
             // Order and repeats are kept, one entry per try: "nak,nak,can" gives three answers.
             // Empty items are skipped here, unlike in speedSet().
             while (std::getline(list, item, ',')) {
                 if (item == "nak") {
                     c.sapi.pre_ack.push_back(PreAck::Nak);
                 } else if (item == "can") {
                     c.sapi.pre_ack.push_back(PreAck::Can);
                 } else if (item == "junk") {
                     c.sapi.pre_ack.push_back(PreAck::Junk);
                 } else if (!item.empty()) {
                     refuse("expects nak, can or junk");
                 }
             }
         }},
        {"sapi.rate_ms", "time between two radio reports of the modem test, in ms (default 200)",
         [](BoardConfig& c, const std::string& v) {
             c.sapi.rate_ms = static_cast<uint32_t>(number(v, 3600000));
             // The zero is already stored when it is refused, which does no harm because the
             // exception discards the whole configuration.
             if (c.sapi.rate_ms == 0) refuse("expects at least 1");
         }},
        {"sapi.other_every",
         "every n-th report of the modem test is another command (default 4; 0: never)",
         numberAt(&BoardConfig::sapi, &SapiConfig::other_every, 1000000)},
        {"sapi.short_at",
         "the n-th report of the modem test is a radio frame without channel and rssi (0: none)",
         numberAt(&BoardConfig::sapi, &SapiConfig::short_at, 1000000)},
        {"sapi.rssi", "rssi byte of the modem test's radio reports (default 200)",
         numberAt(&BoardConfig::sapi, &SapiConfig::rssi, kU8)},
    };
    return table;
}

// The settings are plain text in the form a user would type. They are parsed when the profile is
// applied, so a wrong key or value in this table shows up only when that profile is chosen.
struct NamedProfile {
    const char* name;
    const char* help;
    std::vector<std::pair<const char*, const char*>> settings;
};

// Listed in the order the help shows them. "healthy" has no settings, so naming it after another
// profile does not undo that one.
const std::vector<NamedProfile>& profiles() {
    static const std::vector<NamedProfile> table = {
        {"healthy", "the defaults", {}},
        {"ncp-no-v13",
         "the NCP refuses EZSP version 13 (accepts 4-12)",
         {{"ncp.ezsp_versions", "4-12"}}},
        {"generic-rcp",
         "the RCP runs generic firmware: the vendor probe fails",
         {{"rcp.probe", "missing"}, {"rcp.vendor", "0"}}},
        {"no-mfg-tokens",
         "manufacturing tokens 1, 2 and 10 are not set",
         {{"ncp.mfg_string", "none"}, {"ncp.board_name", "none"}, {"ncp.install_code", "none"}}},
        {"sn-invalid", "the serial-number record fails its check byte", {{"board.sn", "invalid"}}},
        {"legacy",
         "old firmware: shortest records, bootloader below 2.3.3",
         {{"board.zigbee_len", "49"},
          {"board.thread_len", "29"},
          {"board.bootloader_version", "0x02030002"}}},
        {"family-unknown", "a chip family missing from the tables", {{"board.family", "9"}}},
        {"chip-unknown", "a known family with an unknown chip", {{"board.chip", "99"}}},
    };
    return table;
}

// Single way into the table for defaults, profiles and explicit settings, so all of them get the
// same parsing and checks. The key must match exactly.
void apply(BoardConfig& config, const std::string& key, const std::string& value) {
    for (const Key& k : keys()) {
        if (key != k.name) continue;
        try {
            k.set(config, value);
        } catch (const std::invalid_argument& e) {
            // Completes the bare reason from the setter: board.lock with 300 gives "--set
            // board.lock=300: out of range (at most 255)". A bad value from a profile is reported
            // in the same form.
            throw std::invalid_argument("--set " + key + "=" + value + ": " + e.what());
        }
        return;
    }
    throw std::invalid_argument("--set " + key + ": unknown co-processor setting");
}

// Tells the settings handled here from others in the same collection. A key with a known prefix
// but an unknown name, such as "board.foo", passes this test and is then refused by apply(); a key
// with a foreign prefix is passed over without an error.
bool ownedKey(const std::string& key) {
    for (const char* prefix :
         {"board.", "flash.", "ncp.", "rcp.", "install.", "uart.", "rail.", "sapi."}) {
        if (key.rfind(prefix, 0) == 0) return true;
    }
    return key == "profile";
}

}  // namespace

// Throws std::invalid_argument on the first setting that cannot be applied. The configuration is
// local until the return, so a setter that fails halfway leaves nothing behind for the caller.
BoardConfig parseBoardConfig(const Settings& settings) {
    BoardConfig config;
    // These defaults go through the text setters because their stored form is derived: padding,
    // flags and a CRC are added on the way. They must come before the profiles, which may remove
    // them again, as "no-mfg-tokens" does.
    apply(config, "board.sn", "valid");
    apply(config, "ncp.mfg_string", "Tarnwell");
    apply(config, "ncp.board_name", "TWB-MG24-ZT");
    apply(config, "ncp.install_code", "83FED3407A939723A5C639B26916D505");
    apply(config, "rcp.probe", "ok");

    const auto p = settings.find("profile");
    if (p != settings.end()) {
        std::stringstream list(p->second);
        std::string name;
        // Profiles are applied in the order listed, so where two set the same key the later one
        // wins. "legacy,chip-unknown" combines both. An empty name between two commas is refused
        // as unknown.
        while (std::getline(list, name, ',')) {
            const auto it = std::find_if(profiles().begin(), profiles().end(),
                                         [&](const NamedProfile& pr) { return name == pr.name; });
            if (it == profiles().end()) {
                throw std::invalid_argument("--set profile=" + name + ": unknown board profile");
            }
            for (const auto& [key, value] : it->settings) apply(config, key, value);
        }
    }
    // Token lengths apply to the token values in force, so they go last.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [key, value] : settings) {
            if (key == "profile" || !ownedKey(key)) continue;
            // The first pass takes every key but the token length, the second takes that one
            // alone. In a single pass, a token set after the length would be brought back to 16
            // bytes by stringToken().
            if ((key == "ncp.mfg_token_len") == (pass == 1)) apply(config, key, value);
        }
    }
    return config;
}

std::string boardConfigHelp() {
    auto line = [](const std::string& name, const std::string& help) {
        std::string l = "  " + name;
        // Pads the name so that the help starts at column 30, or one space after a name that
        // reaches that far, so the two never run together.
        l.resize(std::max<size_t>(l.size() + 1, 30), ' ');
        return l + help + "\n";
    };
    std::string out = line("profile=NAME[,NAME...]", "board profiles, applied before the keys:");
    // The extra spaces indent the profile names beneath the heading line.
    for (const NamedProfile& p : profiles()) out += line("    " + std::string(p.name), p.help);
    for (const Key& k : keys()) out += line(k.name, k.help);
    return out;
}

}  // namespace sim
