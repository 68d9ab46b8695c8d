// ulx_board_sim: the board's side of the serial line, on a pseudo-terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "coprocessor.h"
#include "cpc_binding.h"
#include "cpc_options.h"
#include "cpc_secondary.h"
#include "cpc_server.h"
#include "cpc_trace.h"
#include "direct_server.h"
#include "pty.h"

namespace {

// The serving loop's wake-up pipe: a stop request (SIGTERM, SIGINT, SIGHUP) or a count
// request (SIGUSR1), a byte each, written from the signal handlers.
int g_stop_pipe[2] = {-1, -1};

// The signal number goes unused (the handler's signature needs it): every signal that comes
// here asks for the same thing.
void onSignal(int) {
    // takeStopRequests treats each byte other than the count request as a stop, so the value only
    // has to differ from kStatsRequest. write() may be called from a signal handler, and as the
    // pipe does not block, a full one loses the byte instead of hanging the handler.
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe[1], &c, 1);
}

void onStatsSignal(int) {  // SIGUSR1 only
    // The same handler serves whichever server runs, so DirectServer::kStatsRequest has to equal
    // this constant.
    const char c = sim::Server::kStatsRequest;
    [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe[1], &c, 1);
}

// Empty items are dropped: "1,,2" gives "1" and "2", and an empty text gives an empty list.
// Callers that need a fixed number of parts check the size, so "4..0" counts as two.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

// Gives a number from 0 to max, or empty for no text, trailing characters or a value out of range.
// Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8.
std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max) {
    if (text.empty()) return std::nullopt;
    try {
        size_t used = 0;
        const unsigned long long v = std::stoull(text, &used, 0);
        // stoull accepts a minus sign and wraps the result, so "-18446744073709551615" would come
        // out as 1 and pass the limit; hence the test of the first character.
        if (used != text.size() || v > max || text[0] == '-') return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

// Separators are skipped wherever they stand, so "55:AA 00" and "55AA00" both give three bytes. An
// odd number of digits or another character is refused. An empty text succeeds with no bytes, so
// callers that need some must check for that themselves.
std::optional<sim::Bytes> parseHexBytes(const std::string& text) {
    sim::Bytes out;
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-' || c == ',') continue;
        // The cast matters: isxdigit is undefined for a negative char other than EOF.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += c;
    }
    if (digits.size() % 2) return std::nullopt;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Thrown by the parsers and apply functions and caught in one place, main, which prints the text
// and exits with status 2.
struct UsageError {
    std::string text;
};

// Each item must fit a byte, 0 to 255; the option name serves only the error message. An option
// that was not given has an empty text and yields an empty list.
std::vector<uint8_t> parseEndpoints(const std::string& option, const std::string& text) {
    std::vector<uint8_t> out;
    for (const auto& item : split(text, ',')) {
        const auto v = parseNumber(item, 255);
        if (!v) throw UsageError{option + ": not an endpoint number: " + item};
        out.push_back(static_cast<uint8_t>(*v));
    }
    return out;
}

// Flattens both ways of giving several selectors, repeated options and comma lists, into one list
// in the order given: "--drop 3,5/2+ --drop 7" gives three.
std::vector<sim::FrameSelector> parseSelectors(const std::string& option,
                                               const std::vector<std::string>& texts) {
    std::vector<sim::FrameSelector> out;
    for (const auto& text : texts) {
        for (const auto& item : split(text, ',')) {
            const auto s = sim::parseSelector(item);
            if (!s) throw UsageError{option + ": not a frame selector ([E/]N[+]): " + item};
            out.push_back(*s);
        }
    }
    return out;
}

const char* kFooter = R"(
Frame selectors ([E/]N[+]) name frames the board sends, counted from 1 since the simulator
started: N is the N-th frame overall, E/N the N-th frame sent on endpoint E, and a trailing +
takes that frame and every later one. Received-frame counts (--stop-after, --exit-after) count
the frames the board received with a good header checksum while it was listening. The trace
numbers both ("#n RX", "#n TX ep=E#m").
)";

// Everything the command line sets, before and after it is checked.
struct Options {
    sim::Profile profile;
    sim::Faults faults;
    sim::Settings settings;
    std::string stats_file;
    std::string link, state_file, trace_file, security = "on", endpoints_text, connect_refused,
                                              cpc_version, bound_key, noise_bytes;
    // Optional because an empty version text is a valid choice and must be told apart from the
    // option not being given.
    std::optional<std::string> app_version;
    // The initialiser reads profile, so profile must stay declared above this field. The value is
    // kept wide here and narrowed to a byte in applyProfileOptions, after the range check has held
    // it to 0 to 255.
    uint32_t protocol_version = profile.protocol_version;
    std::string capabilities;
    std::vector<std::string> props, sets, noise, corrupt_hcs, corrupt_fcs, wrong_ack, drop, delays;
    bool endpoints_fail = false;
    bool raw_line = false;
    uint64_t stop_after = 0, exit_after = 0, exit_at = 0, die_at_restart = 0;
    uint32_t max_flash_write = 0;  // 0: the NCP's own (--set ncp.max_write)
    std::string link_protocol = "cpc";
    std::vector<std::string> link_faults;
    sim::DirectOptions direct;
    unsigned rstack_version = 2;
    std::string refused_speeds;    // --set uart.refuse_speeds
    uint32_t garble_above = 0;     // 0: off
    // -1 stands for not given, since channel 0 is a valid value.
    int modem_test = -1;
};

// The options of one help group: a flag or an option with the name of its value.
class OptionGroup {
  public:
    // Holds only a reference and the name pointer, so the name must outlive the group (the callers
    // pass literals). The options themselves belong to the CLI::App, which is why a temporary
    // group is enough.
    OptionGroup(CLI::App& app, const char* name) : app_(app), name_(name) {}
    // CLI11 writes into the bound variable while parsing, so it must live until then and keeps its
    // initial value when the option is absent. The returned pointer lets the caller chain a check;
    // an empty value_name leaves the type name to CLI11.
    template <typename T>
    CLI::Option* option(const char* flag, T& into, const char* value_name, const char* help) {
        CLI::Option* added = app_.add_option(flag, into, help)->group(name_);
        return *value_name ? added->type_name(value_name) : added;
    }
    CLI::Option* flag(const char* flag, bool& into, const char* help) {
        return app_.add_flag(flag, into, help)->group(name_);
    }

  private:
    CLI::App& app_;
    const char* name_;
};

// One hour. It also keeps the millisecond values well inside an int, which the cast in
// applyFaultOptions relies on.
constexpr int kMaxMs = 3600000;

// The option table, one group at a time, in the order the help lists them.
void addLineOptions(CLI::App& app, Options& o) {
    OptionGroup g(app, "Line");
    g.option("--link", o.link, "PATH", "Also make PATH a symbolic link to the device");
    g.flag("--raw", o.raw_line,
           "Hand the line over already raw at the board's speed (default: as a freshly "
           "plugged adapter opens, canonical with echo, so the host must set it up)");
    g.option("--baud", o.profile.baud, "BAUD",
             "The board's UART speed at power-on (default 115200)");
    g.flag("--ignore-baud", o.profile.ignore_baud,
           "Take bytes whatever speed the host set (default: bytes sent while the host speed "
           "differs from the board's are lost)");
    g.flag("--paced", o.profile.paced,
           "Pace the line like a UART at the host's speed (10 bits a byte, each direction on "
           "its own); frames are acted on when their last byte has arrived");
    g.option("--stats", o.stats_file, "FILE",
             "Write byte and frame counts to FILE (JSON) on SIGUSR1 and at exit");
    g.option("--state", o.state_file, "FILE",
             "File keeping the binding key across runs (default: memory only)");
    g.option("--bound-key", o.bound_key, "HEX", "Start bound to this 16-byte key (32 hex digits)");
    g.option("--trace", o.trace_file, "FILE", "Append a frame trace to FILE ('-': standard error)");
}

void addProfileOptions(CLI::App& app, Options& o) {
    OptionGroup g(app, "Profile");
    // The check admits only the two words, so applyProfileOptions can compare with "on" and take
    // the other case as off.
    g.option("--security", o.security, "", "Security capability and endpoint (default on)")
        ->check(CLI::IsMember({"on", "off"}));
    g.flag("--plaintext-refused", o.profile.plaintext_refused,
           "Refuse plain-text binding (X25519 binding still offered)");
    g.flag("--ecdh-refused", o.profile.ecdh_refused, "Refuse X25519 binding");
    g.flag("--session-refused", o.profile.session_refused, "Refuse every session set-up");
    g.option("--endpoints", o.endpoints_text, "LIST",
             "Open endpoints, e.g. 0,1,5,12 (default; 0,5,12 with --security off)");
    g.option("--connect-refused", o.connect_refused, "LIST",
             "Endpoints whose connect request fails");
    g.flag("--endpoints-fail", o.endpoints_fail, "The endpoint list cannot be delivered");
    g.option("--protocol-version", o.protocol_version, "N", "Protocol version byte (default 4)")
        ->check(CLI::Range(0, 255));
    g.option("--cpc-version", o.cpc_version, "X.Y.Z",
             "CPC version MAJOR.MINOR.PATCH (default 4.4.0)");
    g.option("--app-version", o.app_version, "TEXT",
             "Application version text, may be empty (default 1.2.0)");
    g.option("--capabilities", o.capabilities, "BITS",
             "Capability bits, overriding --security's bit (e.g. 0x2)");
    g.option("--prop", o.props, "ID=HEX|ID=fail",
             "ID=HEX answers property ID with these bytes; ID=fail makes it fail (repeatable)");
    // The range starts at 1 because 0 in the field means not given; applySettings then leaves
    // ncp.max_write alone.
    g.option("--max-flash-write", o.max_flash_write, "N",
             "The NCP's flash writes take at most N data bytes (default 113); longer ones are "
             "refused as a full buffer refuses them (ncp.max_write)")
        ->check(CLI::Range(1, 113));
    g.option("--reset-status", o.profile.reset_status, "STATUS",
             "Status in the reset reply (default 0; e.g. 114); a non-zero status does not "
             "restart");
}

void addFaultOptions(CLI::App& app, Options& o) {
    OptionGroup g(app, "Faults");
    g.option("--noise", o.noise, "SELECTORS", "Noise bytes before the selected frames");
    g.option("--noise-bytes", o.noise_bytes, "HEX", "The noise (hex, default 55AA00FF7E)");
    g.option("--corrupt-hcs", o.corrupt_hcs, "SELECTORS", "Corrupt the header checksum of frames");
    g.option("--corrupt-fcs", o.corrupt_fcs, "SELECTORS", "Corrupt the frame checksum of frames");
    g.option("--wrong-ack", o.wrong_ack, "SELECTORS",
             "Send the acknowledgement number one less than due (not on U-frames)");
    g.option("--drop", o.drop, "SELECTORS", "Never send these frames");
    g.option("--delay-reply", o.delays, "SELECTOR:MS",
             "SELECTOR:MS sends the frames MS late (repeatable)");
    g.flag("--silent", o.faults.silent, "Never answer anything");
    g.option("--stop-after", o.stop_after, "N", "Stop answering after handling N received frames");
    g.option("--exit-after", o.exit_after, "N",
             "Handle N received frames, send their replies, then exit (the device vanishes)");
    g.option("--exit-at", o.exit_at, "N",
             "Exit as soon as the N-th received frame arrives, without answering it");
    g.flag("--never-return", o.faults.never_return,
           "A reboot asked through a co-processor never ends");
    g.option("--die-at-restart", o.die_at_restart, "N",
             "The N-th restart (system reset or reboot) never ends");
    g.option("--reboot-silence", o.faults.reboot_silence_ms, "MS",
             "Milliseconds a rebooting board is deaf (default 1500)")
        ->check(CLI::Range(0, kMaxMs));
    g.option("--reset-delay", o.faults.reset_delay_ms, "MS",
             "Milliseconds from a reset reply to the boot frame (default 20)")
        ->check(CLI::Range(0, kMaxMs));
    g.option("--refuse-speed", o.refused_speeds, "LIST",
             "Refuse these UART speeds, e.g. 921600,460800 (uart.refuse_speeds)");
    // As 0 means off, the range starts at 1 and an explicit 0 is an error.
    g.option("--garble-above", o.garble_above, "BAUD",
             "Garble every byte the board sends while its UART runs faster than BAUD")
        ->check(CLI::Range(1u, 0xFFFFFFFFu));
    g.flag("--reboot-resets-speed", o.faults.reboot_resets_speed,
           "A reboot through a co-processor (an image installed) brings the UART back to its "
           "power-on speed (--baud)");
}

// A board without CPC: the NCP alone over ASH, or the RCP alone over HDLC-lite.
void addDirectOptions(CLI::App& app, Options& o) {
    OptionGroup g(app, "Direct link");
    // The check runs during parsing, so applyDirectOptions can treat whatever is neither "ash" nor
    // "hdlc" as CPC.
    g.option("--link-protocol", o.link_protocol, "",
             "What the line speaks: cpc (default), ash (the Zigbee NCP alone, EZSP over ASH "
             "version 2) or hdlc (the OpenThread RCP alone, Spinel over HDLC-lite)")
        ->check(CLI::IsMember({"cpc", "ash", "hdlc"}));
    g.option("--link-fault", o.link_faults, "KIND:N[:MS]",
             "A fault on the N-th frame the board receives (ash or hdlc; repeatable): drop (lost "
             "on its way), corrupt (the answer's CRC/FCS is bad), nak, error (ERROR frame, then "
             "only RST), late-ack (the answer MS late, default 2500), substitute (a substitute "
             "byte in the answer)");
    g.option("--rstack-version", o.rstack_version, "N",
             "ASH version named in the board's RSTACK frames (default 2)")
        ->check(CLI::Range(0, 255));
}

void addPowerUpOptions(CLI::App& app, Options& o) {
    // CLI11 gathers help by group name, so --modem-test is listed with the other Profile options
    // even though it is registered after the faults.
    OptionGroup(app, "Profile")
        .option("--modem-test", o.modem_test, "CHANNEL",
                "Power up already running the RAIL modem test on this channel: the line "
                "speaks the Serial API until its soft reset")
        ->check(CLI::Range(0, 255));
    OptionGroup(app, "Co-processors")
        .option("--set", o.sets, "KEY=VALUE",
                "KEY=VALUE setting for the co-processors (repeatable)");
}

// The endpoint-state list, which --endpoints-fail makes fail.
constexpr uint32_t kPropEndpointStates = 0x1100;

// Each apply function turns one group of option texts into the board's profile, faults or
// settings; they throw UsageError.
void applyProperty(Options& o, const std::string& text) {
    // Splits at the first '=': "0x1100=01 02" stores the bytes 01 02 under 0x1100. Without an '='
    // the id stays empty and is refused, so the substr(eq + 1) below runs only with a valid
    // position. A repeated id overwrites the earlier value.
    const size_t eq = text.find('=');
    const auto id =
        eq == std::string::npos ? std::nullopt : parseNumber(text.substr(0, eq), 0xFFFFFFFFu);
    if (!id) throw UsageError{"--prop: want ID=HEX or ID=fail: " + text};
    const std::string value = text.substr(eq + 1);
    auto& property = o.profile.properties[static_cast<uint32_t>(*id)];
    if (value == "fail") {
        // The entry stays in the map without a value: that is how a failing property differs from
        // one that --prop never named. "ID=" with nothing after it is different again, a property
        // of zero bytes.
        property = std::nullopt;
        return;
    }
    const auto bytes = parseHexBytes(value);
    if (!bytes) throw UsageError{"--prop: not hexadecimal bytes: " + value};
    property = *bytes;
}

void applyProfileOptions(Options& o) {
    // Security is settled first because the default endpoint list below depends on it.
    o.profile.security = o.security == "on";
    if (!o.endpoints_text.empty()) {
        // An explicit list is taken as it stands, whatever --security says.
        o.profile.endpoints = parseEndpoints("--endpoints", o.endpoints_text);
    } else if (!o.profile.security) {
        // The default list without endpoint 1, which goes away together with security.
        o.profile.endpoints = {0, 5, 12};
    }
    o.profile.connect_refused = parseEndpoints("--connect-refused", o.connect_refused);
    o.profile.protocol_version = static_cast<uint8_t>(o.protocol_version);
    if (!o.cpc_version.empty()) {
        const auto parts = split(o.cpc_version, '.');
        if (parts.size() != 3) throw UsageError{"--cpc-version: want MAJOR.MINOR.PATCH"};
        // "4.4.0" fills the three slots with 4, 4 and 0. Each part goes through parseNumber, so
        // hexadecimal works too and a leading zero means octal.
        for (size_t i = 0; i < 3; ++i) {
            const auto v = parseNumber(parts[i], 0xFFFFFFFFu);
            if (!v) throw UsageError{"--cpc-version: not a number: " + parts[i]};
            o.profile.cpc_version[i] = static_cast<uint32_t>(*v);
        }
    }
    if (o.app_version) o.profile.app_version = *o.app_version;
    if (!o.capabilities.empty()) {
        const auto v = parseNumber(o.capabilities, 0xFFFFFFFFu);
        if (!v) throw UsageError{"--capabilities: not a number: " + o.capabilities};
        o.profile.capabilities = static_cast<uint32_t>(*v);
    }
    for (const auto& p : o.props) applyProperty(o, p);
    // Comes after the --prop loop so that --endpoints-fail wins over a --prop value for the same
    // property.
    if (o.endpoints_fail) o.profile.properties[kPropEndpointStates] = std::nullopt;
}

void applyFaultOptions(Options& o) {
    // The flags, --reboot-silence and --reset-delay are not handled here: CLI11 has already
    // written them straight into o.faults.
    o.faults.noise = parseSelectors("--noise", o.noise);
    if (!o.noise_bytes.empty()) {
        const auto bytes = parseHexBytes(o.noise_bytes);
        // A text of separators alone parses to no bytes, and noise without bytes would be no fault
        // at all, so that is refused too.
        if (!bytes || bytes->empty()) throw UsageError{"--noise-bytes: not hexadecimal bytes"};
        o.faults.noise_bytes = *bytes;
    }
    o.faults.corrupt_hcs = parseSelectors("--corrupt-hcs", o.corrupt_hcs);
    o.faults.corrupt_fcs = parseSelectors("--corrupt-fcs", o.corrupt_fcs);
    o.faults.wrong_ack = parseSelectors("--wrong-ack", o.wrong_ack);
    o.faults.drop = parseSelectors("--drop", o.drop);
    for (const auto& d : o.delays) {
        // The milliseconds follow the last colon: "5/2:300" makes the second frame on endpoint 5
        // leave 300 ms late. With no colon both parts stay empty and the option is refused.
        const size_t colon = d.rfind(':');
        const auto s =
            colon == std::string::npos ? std::nullopt : sim::parseSelector(d.substr(0, colon));
        const auto ms =
            colon == std::string::npos ? std::nullopt : parseNumber(d.substr(colon + 1), kMaxMs);
        if (!s || !ms) throw UsageError{"--delay-reply: want SELECTOR:MS: " + d};
        o.faults.delay.push_back({*s, static_cast<int>(*ms)});
    }
    // 0 (the default) leaves each of these faults off.
    if (o.stop_after) o.faults.stop_after = o.stop_after;
    if (o.exit_after) o.faults.exit_after = o.exit_after;
    if (o.exit_at) o.faults.exit_at = o.exit_at;
    if (o.die_at_restart) o.faults.die_at_restart = o.die_at_restart;
    if (o.garble_above) o.faults.garble_above = o.garble_above;
}

void applySettings(Options& o) {
    // Splits at the first '=', so a value may itself contain one or be empty, but a key may not be
    // empty. When a key is repeated, the last --set wins.
    for (const auto& s : o.sets) {
        const size_t eq = s.find('=');
        if (eq == std::string::npos || eq == 0) throw UsageError{"--set: want KEY=VALUE: " + s};
        o.settings[s.substr(0, eq)] = s.substr(eq + 1);
    }
    // The options with a name of their own are written after the --set loop, so --max-flash-write
    // and --refuse-speed override a --set of the same key.
    if (o.max_flash_write) o.settings["ncp.max_write"] = std::to_string(o.max_flash_write);
    if (!o.refused_speeds.empty()) o.settings["uart.refuse_speeds"] = o.refused_speeds;
}

void applyDirectOptions(Options& o) {
    o.direct.protocol = o.link_protocol == "ash"    ? sim::LinkProtocol::Ash
                        : o.link_protocol == "hdlc" ? sim::LinkProtocol::Hdlc
                                                    : sim::LinkProtocol::Cpc;
    for (const auto& text : o.link_faults) {
        const auto f = sim::parseLinkFault(text);
        if (!f) throw UsageError{"--link-fault: want KIND:N[:MS]: " + text};
        // NAK, ERROR and substitute bytes belong to ASH alone: with hdlc, "drop:3" is accepted and
        // "nak:3" refused. With cpc every link fault is refused.
        const bool ash_only = f->kind == sim::LinkFault::Kind::Nak ||
                              f->kind == sim::LinkFault::Kind::Error ||
                              f->kind == sim::LinkFault::Kind::Substitute;
        if (o.direct.protocol == sim::LinkProtocol::Cpc ||
            (ash_only && o.direct.protocol != sim::LinkProtocol::Ash))
            throw UsageError{"--link-fault: not a fault of --link-protocol " + o.link_protocol + ": " + text};
        o.direct.faults.push_back(*f);
    }
    // The range check at parsing has already limited this to 0 to 255, so the cast loses nothing.
    o.direct.rstack_version = static_cast<uint8_t>(o.rstack_version);
    // The table below concerns direct links only; a CPC board may use all of its options.
    if (o.direct.protocol == sim::LinkProtocol::Cpc) return;
    // The faults of CPC frames and of the CPC board have no meaning on a direct link.
    const std::pair<const char*, bool> cpc_only[] = {
        {"--noise", !o.noise.empty()},
        {"--corrupt-hcs", !o.corrupt_hcs.empty()},
        {"--corrupt-fcs", !o.corrupt_fcs.empty()},
        {"--wrong-ack", !o.wrong_ack.empty()},
        {"--drop", !o.drop.empty()},
        {"--delay-reply", !o.delays.empty()},
        {"--stop-after", o.stop_after != 0},
        {"--exit-after", o.exit_after != 0},
        {"--exit-at", o.exit_at != 0},
        {"--die-at-restart", o.die_at_restart != 0},
        {"--modem-test", o.modem_test >= 0},
        {"--bound-key", !o.bound_key.empty()},
        {"--state", !o.state_file.empty()},
        {"--garble-above", o.garble_above != 0},
        {"--reboot-resets-speed", o.faults.reboot_resets_speed},
    };
    // Stops at the first option in table order that was given, so a command line with several of
    // them names one at a time. Options outside the table, such as --silent or --reset-delay,
    // pass.
    for (const auto& [name, given] : cpc_only) {
        if (given)
            throw UsageError{std::string(name) + " is for the CPC board; with --link-protocol " +
                             o.link_protocol + " see --link-fault"};
    }
}

// Says what went wrong on standard error; the exit status.
int fail(int status, const std::string& text) {
    // By the callers' convention, status 2 means a bad command line or setting, and 1 means that
    // something failed while starting, such as the trace file, the state file or the
    // pseudo-terminal.
    std::cerr << "ulx_board_sim: " << text << "\n";
    return status;
}

// The binding as the board's flash keeps it (--state), then --bound-key; 0 or the exit status.
int loadBinding(const Options& o, sim::BindingStore& binding) {
    std::string error;
    // Loading comes before --bound-key so that the key from the command line is applied on top of
    // what the state file held.
    if (!binding.load(error)) return fail(1, error);
    if (o.bound_key.empty()) return 0;
    const auto key = parseHexBytes(o.bound_key);
    // The length is checked in bytes after parsing, so separators between the 32 digits do no
    // harm.
    if (!key || key->size() != 16) return fail(2, "--bound-key: want 32 hexadecimal digits");
    if (!binding.bind(*key, error)) return fail(1, error);
    return 0;
}

// Stop signals and the count signal wake the serving loop through the stop pipe; a host that
// goes away while the board writes is no reason to die.
bool catchSignals() {
    // The pipe must exist before the first handler is installed, or an early signal would write to
    // descriptor -1. O_NONBLOCK serves both ends: the handlers cannot hang on a full pipe, nor a
    // reader on an empty one.
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    // sa_flags stays 0, so a signal cuts a blocking call short with EINTR. waitOnLine reports that
    // as a Woken with nothing set, and the byte in the pipe then wakes the next wait.
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    struct sigaction stats_sa {};
    stats_sa.sa_handler = onStatsSignal;
    sigemptyset(&stats_sa.sa_mask);
    ::sigaction(SIGUSR1, &stats_sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

// Serves until a stop signal, with the counts written at the end; the exit status.
template <class ServerType>
int serve(ServerType& server, const Options& o, sim::Trace& trace) {
    // A template because Server and DirectServer are used here only through the calls they have in
    // common. The path is set before run so that a count request during serving already knows its
    // file.
    server.setStatsPath(o.stats_file);
    // A paced line has deadlines a byte time apart: wake on them, not up to 50 us later.
    if (o.profile.paced) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const int rc = server.run(g_stop_pipe[0]);
    // A file that cannot be written is reported but does not change the exit status, which stays
    // that of the serving loop.
    if (!o.stats_file.empty() && !server.writeStats(o.stats_file))
        std::cerr << "ulx_board_sim: cannot write " << o.stats_file << "\n";
    trace.line("-- simulator down");
    return rc;
}

// Brings the board up on its pseudo-terminal and serves until a stop signal; the exit status.
int run(Options& o) {
    // Built first, so a bad setting ends the run with status 2 before a trace file or device has
    // been opened.
    std::unique_ptr<sim::Coprocessors> coprocessors;
    try {
        coprocessors = std::make_unique<sim::Coprocessors>(o.settings);
    } catch (const std::exception& e) {
        return fail(2, e.what());
    }
    sim::Trace trace;
    if (!trace.open(o.trace_file)) return fail(1, "cannot open trace file " + o.trace_file);
    sim::BindingStore binding(o.state_file);
    if (const int status = loadBinding(o, binding)) return status;
    // Done before the device name is printed: a parent that sends SIGTERM as soon as it reads that
    // line still gets an orderly stop.
    if (!catchSignals()) {
        std::perror("ulx_board_sim: pipe");
        return 1;
    }
    sim::Pty pty;
    std::string error;
    // The link needs the device's path, so it is made only once the open has succeeded; an empty
    // --link skips it.
    if (!pty.open(o.profile.baud, o.raw_line, error) || (!o.link.empty() && !pty.makeLink(o.link, error)))
        return fail(1, error);
    // Printed once the device and its link exist, so a reader can use either at once. The flush is
    // needed because stdout is fully buffered on a pipe, and the text would otherwise sit there
    // while the loop serves.
    std::printf("PTY %s\n", pty.slavePath().c_str());
    std::fflush(stdout);

    if (o.direct.protocol != sim::LinkProtocol::Cpc) {
        trace.line("-- simulator up on " + pty.slavePath() + ", " + o.link_protocol + " link" +
                   (o.profile.paced ? ", paced line" : ""));
        // The server keeps references to the profile, faults, options, pty, co-processors and
        // trace, so all of them must outlive it; the locals do because they are declared earlier.
        // The binding is not passed on: applyDirectOptions has refused --state and --bound-key for
        // this link.
        sim::DirectServer server(o.profile, o.faults, o.direct, pty, *coprocessors, trace);
        return serve(server, o, trace);
    }
    trace.line("-- simulator up on " + pty.slavePath() +
               (o.link.empty() ? "" : " (" + o.link + ")") +
               (o.profile.paced ? ", paced line" : "") + ", security " + o.security +
               (binding.bound() ? ", bound" : ", not bound"));
    // Declared before the server, which is given it, so that it is destroyed after it.
    sim::CpcSecondary secondary(o.profile, binding, *coprocessors, trace);
    sim::Server server(o.profile, o.faults, pty, secondary, *coprocessors, trace);
    // Has to come before serve, which does not return until serving ends. The range check keeps
    // the channel within a byte.
    if (o.modem_test >= 0) server.startModemTest(static_cast<uint8_t>(o.modem_test));
    return serve(server, o, trace);
}

}  // namespace

int main(int argc, char** argv) {
    // Must outlive the parse, since the options registered below are bound to its fields by
    // reference.
    Options o;
    CLI::App app{
        "ulx_board_sim: a simulated board (CPC secondary with a Zigbee NCP and an "
        "OpenThread RCP) on a pseudo-terminal.\nPrints \"PTY <device>\" as its first "
        "line and serves until SIGTERM or SIGINT."};
    app.name("ulx_board_sim");
    app.set_version_flag("--version", "ulx_board_sim " ULX_VERSION, "Print the version and exit");
    app.footer(std::string(kFooter) + "\nCo-processor settings (--set key=value):\n" +
               sim::Coprocessors::help());
    addLineOptions(app, o);
    addProfileOptions(app, o);
    addFaultOptions(app, o);
    addPowerUpOptions(app, o);
    addDirectOptions(app, o);
    try {
        // --help and --version also arrive as a ParseError. app.exit prints the text that fits and
        // returns 0 for those two; CLI11's various error codes are folded into the single status
        // 2.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    try {
        // All the texts are checked before run starts, so a usage error leaves no device, link or
        // trace file behind. The first UsageError ends the checking, and only that one is
        // reported.
        applyProfileOptions(o);
        applyFaultOptions(o);
        applySettings(o);
        applyDirectOptions(o);
    } catch (const UsageError& e) {
        return fail(2, e.text);
    }
    return run(o);
}
