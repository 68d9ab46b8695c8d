// `ulx_cpc info --json` end to end: the same board read as JSON and as the text report must
// say the same thing, field by field. The text expected from the JSON object is built here
// from the object's values; each number is also checked against its "_text".
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "support/process.h"

namespace ulx::testing {
namespace {

using nlohmann::json;

// The number and its text agree; the text is what the report prints (zeros when the field
// is absent, as the report prints an absent field).
std::string hexField(const json& object, const std::string& key, int width) {
    // A missing number must take its "_text" with it. The result is then `width` zeros, so an
    // absent field and a field holding 0 give the same report text.
    if (!object.contains(key)) {
        EXPECT_FALSE(object.contains(key + "_text")) << key;
        return std::string(size_t(width), '0');
    }
    const std::string text = object.at(key + "_text").get<std::string>();
    // Lower-case hex padded to at least `width` digits: 0x1a2 with width 4 gives "01a2". A wider
    // value isn't cut. The check is non-fatal, so the text is still returned and the whole report
    // gets compared too.
    EXPECT_EQ(fmt::format("{:0{}x}", object.at(key).get<uint64_t>(), width), text) << key;
    return text;
}

// A time stamp as the report prints it with TZ=UTC.
std::string timeField(const json& object, const std::string& key) {
    const uint64_t seconds = object.contains(key) ? object.at(key).get<uint64_t>() : 0;
    // An absent stamp reads as second 0, the epoch, in line with the zeros of hexField().
    if (!object.contains(key)) return "1970-01-01T00:00:00";
    // A number without its "_utc" partner is a time that has no calendar form; the report then
    // shows the raw seconds, e.g. "UNKNOWN (18446744073709551615)".
    if (!object.contains(key + "_utc")) return fmt::format("UNKNOWN ({})", seconds);
    std::string utc = object.at(key + "_utc").get<std::string>();
    EXPECT_EQ(utc.back(), 'Z') << key;
    // The JSON text ends in Z and the report's doesn't, so the last character is dropped before
    // comparing.
    utc.pop_back();
    return utc;
}

// Shared by the Zigbee and the Thread board. A missing status and one named "UNKNOWN" give the
// same line, which has no blank or tabs after the colon, unlike the line for a known state.
std::string lockLine(const json& board) {
    if (!board.contains("lock_status")) return "\t\tLOCK:UNKNOWN\n";
    const std::string name = board.at("lock_status_text").get<std::string>();
    return name == "UNKNOWN" ? "\t\tLOCK:UNKNOWN\n" : "\t\tLOCK: \t\t\t" + name + "\n";
}

// Turns the parts of a version into dotted text: [4, 3, 1] gives "4.3.1", and an empty array gives
// an empty string. The dot is skipped only while the text is still empty, that is, before the
// first part.
std::string joined(const json& numbers) {
    std::string text;
    for (const auto& n : numbers)
        text += (text.empty() ? "" : ".") + std::to_string(n.get<uint64_t>());
    return text;
}

// Builds the block in the order the report prints it. The result is compared byte for byte, so the
// spelling of the labels, the blanks and the tabs all count.
std::string zigbeeBoard(const json& b) {
    std::string out = "\n\t\t\t\tFIRMWARE\n";
    out += "\n\t\tULX CORE VERSION: \t" + hexField(b, "core_version", 4) + "\n";
    // The sequence is decimal, so hexField() doesn't fit: 42 must read "00000042". Without the
    // field the eight zeros stay.
    std::string seq = "00000000";
    if (b.contains("build_seq")) {
        seq = b.at("build_seq_text").get<std::string>();
        EXPECT_EQ(fmt::format("{:08d}", b.at("build_seq").get<uint64_t>()), seq);
    }
    out += "\t\tBUILD SEQUENCE: \t" + seq + "\n";
    out += "\t\tBUILD DATETIME: \t" + timeField(b, "build_ts") + "\n";
    out += "\t\tSDK VERSION: \t\t" + hexField(b, "sdk_version", 8) + "\n";
    out += "\t\tBOOTLOADER VERSION: \t" + hexField(b, "bootloader_version", 8) + "\n";
    out += "\t\tBOOTLOADER CRC32: \t" + hexField(b, "bootloader_crc32", 8) + "\n";
    out += "\t\tSE VERSION:       \t" + hexField(b, "se_version", 8) + "\n";
    out += "\n\t\t\t\tHARDWARE\n";
    out += "\n\t\tREVISION: \t\t" + hexField(b, "hw_revision", 4) + "\n";
    out += "\t\tCHIP UUID: \t\t" + hexField(b, "chip_uuid", 16) + "\n";
    out += lockLine(b);
    out += "\n\t\t\t\tSN\n";
    std::string raw_text = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    // Used when the board has no raw serial number. Each number comes with a matching text, so the
    // checks below pass on these defaults just as on real values, and the report is expected to
    // show zeros and "NO".
    json sn = {{"programmer_uuid", 0},
               {"programmer_uuid_text", "0000000000000000"},
               {"time_stamp", 0},
               {"time_stamp_utc", "1970-01-01T00:00:00Z"},
               {"sequence", 0},
               {"sequence_text", "000000"},
               {"crc8", 0},
               {"crc8_text", "00"},
               {"valid", false}};
    // The presence of "sn_raw" decides for both: once it is there, "sn" must be there too, or at()
    // throws and the test fails.
    if (b.contains("sn_raw")) {
        raw_text = b.at("sn_raw_text").get<std::string>();
        std::string from_bytes;
        // Rebuilds the text from the byte values in upper-case hex with single blanks: 10, 255
        // gives "0A FF".
        for (const auto& v : b.at("sn_raw"))
            from_bytes += fmt::format("{}{:02X}", from_bytes.empty() ? "" : " ", v.get<int>());
        EXPECT_EQ(from_bytes, raw_text);
        sn = b.at("sn");
    }
    out += "\n\t\tRAW: \t\t\t" + raw_text + "\n";
    out += "\t\tPRG. UUID: \t\t" + hexField(sn, "programmer_uuid", 16) + "\n";
    out += "\t\tTIMESATMP: \t\t" + timeField(sn, "time_stamp") + "\n";
    EXPECT_EQ(fmt::format("{:06d}", sn.at("sequence").get<uint64_t>()),
              sn.at("sequence_text").get<std::string>());
    out += "\t\tSEQUENCE: \t\t" + sn.at("sequence_text").get<std::string>() + "\n";
    out += "\t\tCRC8: \t\t\t" + hexField(sn, "crc8", 2) + "\n";
    // The std::string is needed because two C strings can't be joined with +.
    out += std::string("\t\tVALID: \t\t\t") + (sn.at("valid").get<bool>() ? "YES" : "NO") + "\n";
    return out;
}

// The text report (without status lines) that the JSON object describes.
std::string reportFromJson(const json& j) {
    std::string out;
    const json& link = j.at("link");
    // The version is a single number and its text adds ".0": 5 must read "5.0".
    if (link.contains("protocol_version_text")) {
        const std::string text = link.at("protocol_version_text").get<std::string>();
        EXPECT_EQ(std::to_string(link.at("protocol_version").get<uint64_t>()) + ".0", text);
        out += "\t\tVERSION PROTOCOL: \t" + text + "\n";
    }
    if (link.contains("cpc_version_text")) {
        const std::string text = link.at("cpc_version_text").get<std::string>();
        EXPECT_EQ(joined(link.at("cpc_version")), text);
        out += "\t\tVERSION CPC:         \t" + text + "\n";
    }
    // Presence decides here, not content: an empty version still prints its line, as the
    // EmptyAppVersionNoEndpointList case needs.
    if (link.contains("app_version"))
        out += "\t\tVERSION CPC APP:      \t" + link.at("app_version").get<std::string>() + "\n";
    // A false value and a missing one look alike in the report: no line at all.
    if (link.value("security", false)) out += "\t\tSECURITY:         \tTRUE\n";
    out += "\t\tENDPOINT:\n";
    bool zigbee = false, open_thread = false;
    // Without a list the heading stands alone. Lines follow the order of the array, and a number
    // not handled below adds none. The two flags remember which sections may follow.
    for (const auto& ep : link.value("endpoints", json::array())) {
        const int n = ep.get<int>();
        if (n == 0) out += "\t\t\t\t\tSYSTEM\n";
        if (n == 1) out += "\t\t\t\t\tSECURITY\n";
        if (n == 5) out += "\t\t\t\t\tNCP ZIGBEE\n", zigbee = true;
        if (n == 12) out += "\t\t\t\t\tRCP OPEN TRED\n", open_thread = true;
    }
    if (j.contains("zigbee")) {
        // A section needs its endpoint in the list, but not the reverse: NcpRefusesVersion13
        // offers endpoint 5 and still expects no "zigbee" object.
        EXPECT_TRUE(zigbee);
        const json& z = j.at("zigbee");
        out += "\n\tZIGBEE:\n";
        out += "\t\tMFG STRING: \t\t" + z.value("mfg_string", std::string("None")) + "\n";
        out += "\t\tMFG_BOARD_NAME: \t" + z.value("board_name", std::string("None")) + "\n";
        if (z.contains("board")) out += zigbeeBoard(z.at("board"));
    }
    if (j.contains("open_thread")) {
        EXPECT_TRUE(open_thread);
        const json& t = j.at("open_thread");
        out += "\n\tOPEN TRED:\n";
        const std::string spinel = t.value("spinel_version_text", std::string());
        // The SPINEL line is printed even when the version is empty; only the comparison with the
        // numeric parts is skipped.
        if (!spinel.empty()) {
            EXPECT_EQ(joined(t.at("spinel_version")), spinel);
        }
        out += "\t\tSPINEL:          \t" + spinel + "\n";
        out += "\t\tNCP:             \t" + t.value("ncp_version", std::string()) + "\n";
        // Three outcomes: generic firmware gives one line and must have no board, vendor firmware
        // with a board gives the details, and vendor firmware without one adds nothing.
        if (!t.at("vendor_firmware").get<bool>()) {
            EXPECT_FALSE(t.contains("board"));
            out += "\t\tGeneric Thread adapter\n";
        } else if (t.contains("board")) {
            const json& b = t.at("board");
            // The keys differ from the Zigbee board's: the build time is "time_stamp" here, not
            // "build_ts", and the APP VERSION line is filled from "sdk_version".
            out += "\t\tBUILD DATETIME: \t" + timeField(b, "time_stamp") + "\n";
            out += "\t\tAPP VERSION: \t\t" + hexField(b, "sdk_version", 8) + "\n";
            out += "\t\tBOOTLOADER VERSION: \t" + hexField(b, "bootloader_version", 8) + "\n";
            out += "\t\tSE VERSION:       \t" + hexField(b, "se_version", 8) + "\n";
            out += "\n\t\tCHIP UUID: \t\t" + hexField(b, "chip_uuid", 16) + "\n";
            out += lockLine(b);
        }
    }
    return out;
}

// Standard output of a text run without its status lines (they begin with a carriage return).
std::string withoutStatusLines(const std::string& out) {
    // Removes from a carriage return up to and including the next newline, so "\ra\nb\n" becomes
    // "b\n". The pattern can't run past one line, and a carriage return with no newline after it
    // stays.
    static const std::regex status("\r[^\n]*\n");
    return std::regex_replace(out, status, "");
}

// Both forms of the report go through here, so they differ only in `extra`. The fixed time zone
// makes the printed times comparable with the "_utc" texts.
RunResult info(const Simulator& sim, std::vector<std::string> extra) {
    std::vector<std::string> argv{binPath("ulx_cpc"), "info", "-d", sim.device()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv, 60, {"TZ=UTC"});
}

// One simulated board: `name` becomes the test's suffix, `board` is added to the simulator's
// options, and the two pointer lists are checked against the JSON object.
struct JsonCase {
    const char* name;
    std::vector<std::string> board;
    std::vector<std::string> absent;  // JSON pointers the object must not hold
    std::vector<std::string> present;
};

class InfoJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(InfoJson, SaysWhatTheTextReportSays) {
    std::vector<std::string> options{"--security", "off"};
    options.insert(options.end(), GetParam().board.begin(), GetParam().board.end());
    Simulator sim(options);
    // Both runs use the same simulator, one after the other, so they describe the same board.
    const auto text = info(sim, {});
    const auto js = info(sim, {"--json"});
    // Fatal, so that a failed run shows its error output rather than a parse exception.
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(js.status, 0) << js.err;
    // Compares only whether each run wrote to standard error, not what it wrote.
    EXPECT_EQ(js.err.empty(), text.err.empty()) << js.err;
    // Standard output is the one object and nothing else.
    const json object = json::parse(js.out);
    ASSERT_TRUE(object.is_object());
    // Needs its own check, because JSON counts a carriage return as white space and the parser
    // would accept it.
    EXPECT_EQ(js.out.find('\r'), std::string::npos);
    EXPECT_EQ(reportFromJson(object), withoutStatusLines(text.out)) << js.out;
    // A pointer whose parent is missing counts as absent too. Both lists test presence only, so
    // "/link/security" may well be false.
    for (const auto& pointer : GetParam().absent)
        EXPECT_FALSE(object.contains(json::json_pointer(pointer))) << pointer;
    for (const auto& pointer : GetParam().present)
        EXPECT_TRUE(object.contains(json::json_pointer(pointer))) << pointer;
}

// The record lengths come in pairs around a limit: 49 and 29 still give a board, without the later
// fields, while 48 and 28 give none. The names end up in the test names, so they must be unique
// and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Boards, InfoJson,
    ::testing::Values(
        JsonCase{"Healthy",
                 {},
                 {"/binding_key"},
                 {"/link/security", "/zigbee/board/sn/valid", "/zigbee/board/family_name",
                  "/open_thread/board/page_size"}},
        JsonCase{"ShortestRecords",
                 {"--set", "board.zigbee_len=49", "--set", "board.thread_len=29"},
                 {"/zigbee/board/family_name", "/zigbee/board/page_size",
                  "/open_thread/board/image_base_min"},
                 {"/zigbee/board/se_version", "/open_thread/board/se_version"}},
        JsonCase{"RecordsTooShortAreLeftOut",
                 {"--set", "board.zigbee_len=48", "--set", "board.thread_len=28"},
                 {"/zigbee/board", "/open_thread/board"},
                 {"/zigbee/mfg_string", "/open_thread/vendor_firmware"}},
        JsonCase{"MiddleRecords",
                 {"--set", "board.zigbee_len=63", "--set", "board.thread_len=39"},
                 {},
                 {"/zigbee/board/se_version"}},
        JsonCase{"NoTokensGenericThreadUnknownLock",
                 {"--set", "profile=no-mfg-tokens,generic-rcp", "--set", "board.lock=4"},
                 {"/zigbee/mfg_string", "/zigbee/board_name", "/open_thread/board"},
                 {"/zigbee/board/lock_status_text"}},
        JsonCase{"InvalidSerialNumberAndTimeBeyondTheCalendar",
                 {"--set", "profile=sn-invalid", "--set", "board.time_stamp=0xFFFFFFFFFFFFFFFF"},
                 {"/open_thread/board/time_stamp_utc"},
                 {"/open_thread/board/time_stamp", "/zigbee/board/sn/valid"}},
        JsonCase{"NcpRefusesVersion13",
                 {"--set", "profile=ncp-no-v13", "--endpoints", "0,5,12"},
                 {"/zigbee"},
                 {"/open_thread"}},
        JsonCase{"EmptyAppVersionNoEndpointList",
                 {"--app-version", "", "--endpoints-fail"},
                 {"/link/endpoints", "/zigbee", "/open_thread"},
                 {"/link/app_version"}}),
    [](const ::testing::TestParamInfo<JsonCase>& info) { return info.param.name; });

TEST(InfoJsonSecured, NewKeyInTheObjectAndTheSameReportWithIt) {
    TempDir dir;
    // Security is left on here. `dir` is declared first so that it outlives the simulator whose
    // state file it holds.
    Simulator sim({"--state", dir.file("board.state")});
    const auto bound = info(sim, {"--json"});
    ASSERT_EQ(bound.status, 0) << bound.err;
    const json first = json::parse(bound.out);
    const std::string key = first.at("binding_key").get<std::string>();
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9A-F]{32}"))) << key;
    EXPECT_EQ(first.at("link").at("security"), true);

    // Later runs must pass the key from the first one. reportFromJson() knows no line for a
    // binding key, so the comparison below fits only runs that report no new key.
    const auto text = info(sim, {"-k", key});
    const auto js = info(sim, {"-k", key, "--json"});
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(js.status, 0) << js.err;
    EXPECT_EQ(text.out.find("BINDING KEY"), std::string::npos);
    const json again = json::parse(js.out);
    EXPECT_FALSE(again.contains("binding_key"));
    EXPECT_EQ(reportFromJson(again), withoutStatusLines(text.out));
    // A check against fixed text: if both forms lost the security line, they would still agree
    // with each other.
    EXPECT_NE(text.out.find("\t\tSECURITY:         \tTRUE\n\t\tENDPOINT:\n\t\t\t\t\tSYSTEM\n"
                            "\t\t\t\t\tSECURITY\n"),
              std::string::npos);
}

// When the board doesn't answer, standard output must stay empty even with --json, with no partial
// object for a reader to parse.
TEST(InfoJsonSecured, FailedBringUpPrintsNothing) {
    Simulator sim({"--silent"});
    const auto r = info(sim, {"--json"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace ulx::testing
