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
#include "pty.h"

namespace {

int g_stop_pipe[2] = {-1, -1};

void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe[1], &c, 1);
}

void onStatsSignal(int) {
    const char c = sim::Server::kStatsRequest;
    [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe[1], &c, 1);
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max) {
    if (text.empty()) return std::nullopt;
    try {
        size_t used = 0;
        const unsigned long long v = std::stoull(text, &used, 0);
        if (used != text.size() || v > max || text[0] == '-') return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<sim::Bytes> parseHexBytes(const std::string& text) {
    sim::Bytes out;
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-' || c == ',') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += c;
    }
    if (digits.size() % 2) return std::nullopt;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

struct UsageError {
    std::string text;
};

std::vector<uint8_t> parseEndpoints(const std::string& option, const std::string& text) {
    std::vector<uint8_t> out;
    for (const auto& item : split(text, ',')) {
        const auto v = parseNumber(item, 255);
        if (!v) throw UsageError{option + ": not an endpoint number: " + item};
        out.push_back(static_cast<uint8_t>(*v));
    }
    return out;
}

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

}  // namespace

int main(int argc, char** argv) {
    sim::Profile profile;
    sim::Faults faults;
    std::string stats_file;
    std::string link, state_file, trace_file, security = "on", endpoints_text, connect_refused,
                                              cpc_version, bound_key, noise_bytes;
    std::optional<std::string> app_version;
    uint32_t protocol_version = profile.protocol_version;
    std::string capabilities;
    std::vector<std::string> props, sets, noise, corrupt_hcs, corrupt_fcs, wrong_ack, drop, delays;
    bool endpoints_fail = false;
    uint64_t stop_after = 0, exit_after = 0, exit_at = 0, die_at_restart = 0;

    CLI::App app{
        "ulx_board_sim: a simulated board (CPC secondary with a Zigbee NCP and an "
        "OpenThread RCP) on a pseudo-terminal.\nPrints \"PTY <device>\" as its first "
        "line and serves until SIGTERM or SIGINT."};
    app.name("ulx_board_sim");
    app.footer(std::string(kFooter) + "\nCo-processor settings (--set key=value):\n" +
               sim::Coprocessors::help());

    app.add_option("--link", link, "Also make PATH a symbolic link to the device")
        ->type_name("PATH")
        ->group("Line");
    app.add_option("--baud", profile.baud, "The board's UART speed at power-on (default 115200)")
        ->type_name("BAUD")
        ->group("Line");
    app.add_flag("--ignore-baud", profile.ignore_baud,
                 "Take bytes whatever speed the host set (default: bytes sent while the host "
                 "speed differs from the board's are lost)")
        ->group("Line");
    app.add_flag("--paced", profile.paced,
                 "Pace the line like a UART at the host's speed (10 bits a byte, each "
                 "direction on its own); frames are acted on when their last byte has arrived")
        ->group("Line");
    app.add_option("--stats", stats_file,
                   "Write byte and frame counts to FILE (JSON) on SIGUSR1 and at exit")
        ->type_name("FILE")
        ->group("Line");
    app.add_option("--state", state_file,
                   "File keeping the binding key across runs (default: memory only)")
        ->type_name("FILE")
        ->group("Line");
    app.add_option("--bound-key", bound_key, "Start bound to this 16-byte key (32 hex digits)")
        ->type_name("HEX")
        ->group("Line");
    app.add_option("--trace", trace_file, "Append a frame trace to FILE ('-': standard error)")
        ->type_name("FILE")
        ->group("Line");

    app.add_option("--security", security, "Security capability and endpoint (default on)")
        ->check(CLI::IsMember({"on", "off"}))
        ->group("Profile");
    app.add_flag("--plaintext-refused", profile.plaintext_refused,
                 "Refuse plain-text binding (X25519 binding still offered)")
        ->group("Profile");
    app.add_flag("--ecdh-refused", profile.ecdh_refused, "Refuse X25519 binding")->group("Profile");
    app.add_flag("--session-refused", profile.session_refused, "Refuse every session set-up")
        ->group("Profile");
    app.add_option("--endpoints", endpoints_text,
                   "Open endpoints, e.g. 0,1,5,12 (default; 0,5,12 with --security off)")
        ->type_name("LIST")
        ->group("Profile");
    app.add_option("--connect-refused", connect_refused, "Endpoints whose connect request fails")
        ->type_name("LIST")
        ->group("Profile");
    app.add_flag("--endpoints-fail", endpoints_fail, "The endpoint list cannot be delivered")
        ->group("Profile");
    app.add_option("--protocol-version", protocol_version, "Protocol version byte (default 4)")
        ->check(CLI::Range(0, 255))
        ->type_name("N")
        ->group("Profile");
    app.add_option("--cpc-version", cpc_version, "CPC version MAJOR.MINOR.PATCH (default 4.4.0)")
        ->type_name("X.Y.Z")
        ->group("Profile");
    app.add_option("--app-version", app_version,
                   "Application version text, may be empty "
                   "(default 1.2.0)")
        ->type_name("TEXT")
        ->group("Profile");
    app.add_option("--capabilities", capabilities,
                   "Capability bits, overriding --security's bit (e.g. 0x2)")
        ->type_name("BITS")
        ->group("Profile");
    app.add_option("--prop", props,
                   "ID=HEX answers property ID with these bytes; ID=fail makes it fail "
                   "(repeatable)")
        ->type_name("ID=HEX|ID=fail")
        ->group("Profile");
    app.add_option("--reset-status", profile.reset_status,
                   "Status in the reset reply (default 0; e.g. 114); a non-zero status does "
                   "not restart")
        ->type_name("STATUS")
        ->group("Profile");

    app.add_option("--noise", noise, "Noise bytes before the selected frames")
        ->type_name("SELECTORS")
        ->group("Faults");
    app.add_option("--noise-bytes", noise_bytes, "The noise (hex, default 55AA00FF7E)")
        ->type_name("HEX")
        ->group("Faults");
    app.add_option("--corrupt-hcs", corrupt_hcs, "Corrupt the header checksum of frames")
        ->type_name("SELECTORS")
        ->group("Faults");
    app.add_option("--corrupt-fcs", corrupt_fcs, "Corrupt the frame checksum of frames")
        ->type_name("SELECTORS")
        ->group("Faults");
    app.add_option("--wrong-ack", wrong_ack,
                   "Send the acknowledgement number one less than due (not on U-frames)")
        ->type_name("SELECTORS")
        ->group("Faults");
    app.add_option("--drop", drop, "Never send these frames")
        ->type_name("SELECTORS")
        ->group("Faults");
    app.add_option("--delay-reply", delays, "SELECTOR:MS sends the frames MS late (repeatable)")
        ->type_name("SELECTOR:MS")
        ->group("Faults");
    app.add_flag("--silent", faults.silent, "Never answer anything")->group("Faults");
    app.add_option("--stop-after", stop_after, "Stop answering after handling N received frames")
        ->type_name("N")
        ->group("Faults");
    app.add_option("--exit-after", exit_after,
                   "Handle N received frames, send their replies, then exit (the device "
                   "vanishes)")
        ->type_name("N")
        ->group("Faults");
    app.add_option("--exit-at", exit_at,
                   "Exit as soon as the N-th received frame arrives, without answering it")
        ->type_name("N")
        ->group("Faults");
    app.add_flag("--never-return", faults.never_return,
                 "A reboot asked through a co-processor never ends")
        ->group("Faults");
    app.add_option("--die-at-restart", die_at_restart,
                   "The N-th restart (system reset or reboot) never ends")
        ->type_name("N")
        ->group("Faults");
    app.add_option("--reboot-silence", faults.reboot_silence_ms,
                   "Milliseconds a rebooting board is deaf (default 1500)")
        ->check(CLI::Range(0, 3600000))
        ->type_name("MS")
        ->group("Faults");
    app.add_option("--reset-delay", faults.reset_delay_ms,
                   "Milliseconds from a reset reply to the boot frame (default 20)")
        ->check(CLI::Range(0, 3600000))
        ->type_name("MS")
        ->group("Faults");

    int modem_test = -1;
    app.add_option("--modem-test", modem_test,
                   "Power up already running the RAIL modem test on this channel: the line "
                   "speaks the Serial API until its soft reset")
        ->check(CLI::Range(0, 255))
        ->type_name("CHANNEL")
        ->group("Profile");

    app.add_option("--set", sets, "KEY=VALUE setting for the co-processors (repeatable)")
        ->type_name("KEY=VALUE")
        ->group("Co-processors");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }

    sim::Settings settings;
    try {
        profile.security = security == "on";
        if (!endpoints_text.empty()) {
            profile.endpoints = parseEndpoints("--endpoints", endpoints_text);
        } else if (!profile.security) {
            profile.endpoints = {0, 5, 12};
        }
        profile.connect_refused = parseEndpoints("--connect-refused", connect_refused);
        profile.protocol_version = static_cast<uint8_t>(protocol_version);
        if (!cpc_version.empty()) {
            const auto parts = split(cpc_version, '.');
            if (parts.size() != 3) throw UsageError{"--cpc-version: want MAJOR.MINOR.PATCH"};
            for (size_t i = 0; i < 3; ++i) {
                const auto v = parseNumber(parts[i], 0xFFFFFFFFu);
                if (!v) throw UsageError{"--cpc-version: not a number: " + parts[i]};
                profile.cpc_version[i] = static_cast<uint32_t>(*v);
            }
        }
        if (app_version) profile.app_version = *app_version;
        if (!capabilities.empty()) {
            const auto v = parseNumber(capabilities, 0xFFFFFFFFu);
            if (!v) throw UsageError{"--capabilities: not a number: " + capabilities};
            profile.capabilities = static_cast<uint32_t>(*v);
        }
        for (const auto& p : props) {
            const size_t eq = p.find('=');
            const auto id =
                eq == std::string::npos ? std::nullopt : parseNumber(p.substr(0, eq), 0xFFFFFFFFu);
            if (!id) throw UsageError{"--prop: want ID=HEX or ID=fail: " + p};
            const std::string value = p.substr(eq + 1);
            if (value == "fail") {
                profile.properties[static_cast<uint32_t>(*id)] = std::nullopt;
            } else {
                const auto bytes = parseHexBytes(value);
                if (!bytes) throw UsageError{"--prop: not hexadecimal bytes: " + value};
                profile.properties[static_cast<uint32_t>(*id)] = *bytes;
            }
        }
        if (endpoints_fail) profile.properties[0x1100] = std::nullopt;

        faults.noise = parseSelectors("--noise", noise);
        if (!noise_bytes.empty()) {
            const auto bytes = parseHexBytes(noise_bytes);
            if (!bytes || bytes->empty()) throw UsageError{"--noise-bytes: not hexadecimal bytes"};
            faults.noise_bytes = *bytes;
        }
        faults.corrupt_hcs = parseSelectors("--corrupt-hcs", corrupt_hcs);
        faults.corrupt_fcs = parseSelectors("--corrupt-fcs", corrupt_fcs);
        faults.wrong_ack = parseSelectors("--wrong-ack", wrong_ack);
        faults.drop = parseSelectors("--drop", drop);
        for (const auto& d : delays) {
            const size_t colon = d.rfind(':');
            const auto s =
                colon == std::string::npos ? std::nullopt : sim::parseSelector(d.substr(0, colon));
            const auto ms = colon == std::string::npos ? std::nullopt
                                                       : parseNumber(d.substr(colon + 1), 3600000);
            if (!s || !ms) throw UsageError{"--delay-reply: want SELECTOR:MS: " + d};
            faults.delay.push_back({*s, static_cast<int>(*ms)});
        }
        if (stop_after) faults.stop_after = stop_after;
        if (exit_after) faults.exit_after = exit_after;
        if (exit_at) faults.exit_at = exit_at;
        if (die_at_restart) faults.die_at_restart = die_at_restart;
        for (const auto& s : sets) {
            const size_t eq = s.find('=');
            if (eq == std::string::npos || eq == 0) throw UsageError{"--set: want KEY=VALUE: " + s};
            settings[s.substr(0, eq)] = s.substr(eq + 1);
        }
    } catch (const UsageError& e) {
        std::cerr << "ulx_board_sim: " << e.text << "\n";
        return 2;
    }

    std::unique_ptr<sim::Coprocessors> coprocessors;
    try {
        coprocessors = std::make_unique<sim::Coprocessors>(settings);
    } catch (const std::exception& e) {
        std::cerr << "ulx_board_sim: " << e.what() << "\n";
        return 2;
    }

    sim::Trace trace;
    if (!trace.open(trace_file)) {
        std::cerr << "ulx_board_sim: cannot open trace file " << trace_file << "\n";
        return 1;
    }
    sim::BindingStore binding(state_file);
    std::string error;
    if (!binding.load(error)) {
        std::cerr << "ulx_board_sim: " << error << "\n";
        return 1;
    }
    if (!bound_key.empty()) {
        const auto key = parseHexBytes(bound_key);
        if (!key || key->size() != 16) {
            std::cerr << "ulx_board_sim: --bound-key: want 32 hexadecimal digits\n";
            return 2;
        }
        if (!binding.bind(*key, error)) {
            std::cerr << "ulx_board_sim: " << error << "\n";
            return 1;
        }
    }

    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("ulx_board_sim: pipe");
        return 1;
    }
    struct sigaction sa {};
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

    sim::Pty pty;
    if (!pty.open(profile.baud, error) || (!link.empty() && !pty.makeLink(link, error))) {
        std::cerr << "ulx_board_sim: " << error << "\n";
        return 1;
    }
    std::printf("PTY %s\n", pty.slavePath().c_str());
    std::fflush(stdout);

    trace.line("-- simulator up on " + pty.slavePath() + (link.empty() ? "" : " (" + link + ")") +
               (profile.paced ? ", paced line" : "") + ", security " + security +
               (binding.bound() ? ", bound" : ", not bound"));
    sim::CpcSecondary secondary(profile, binding, *coprocessors, trace);
    sim::Server server(profile, faults, pty, secondary, *coprocessors, trace);
    if (modem_test >= 0) server.startModemTest(static_cast<uint8_t>(modem_test));
    server.setStatsPath(stats_file);
    // A paced line has deadlines a byte time apart: wake on them, not up to 50 us later.
    if (profile.paced) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const int rc = server.run(g_stop_pipe[0]);
    if (!stats_file.empty() && !server.writeStats(stats_file))
        std::cerr << "ulx_board_sim: cannot write " << stats_file << "\n";
    trace.line("-- simulator down");
    return rc;
}
