#include "app/cli.h"

#include <fmt/printf.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>

#include "app/many/board_list.h"
#include "app/board_link.h"
#include "app/bridge_access.h"
#include "app/flows.h"
#include "app/many/many_boards.h"
#include "app/probe.h"
#include "base/crypto.h"
#include "console/interrupt_note.h"
#include "console/logging.h"
#include "transport/device_name.h"
#include "console/output.h"
#include "console/standard_output.h"
#include "console/ulx_aux.h"
#include "platform/interrupts.h"
#include "platform/serial_line.h"
#include "platform/system_info.h"
#include "transport/ulx_serialport.h"
#include "transport/ws_bridge.h"
#include "cpc/cpc.h"
#include "zigbee/zigbee.h"

namespace ulx::app {
namespace {

const std::vector<std::string> kLevels = {"CRITICAL", "FATAL", "ERROR", "WARN",
                                          "WARNING",  "INFO",  "DEBUG", "NOTSET"};
const std::vector<std::string> kModes = {"CARRIER", "PN9", "B10", "PKG", "MODEM"};
// The 2.4 GHz bands of the radio tables, in their order.
const std::vector<std::string> kBands2p4 = {
    "ZIGBEE",   "2P4GHZ_ANTDIV_COEX", "2P4GHZ_COEX",       "2P4GHZ_ANTDIV",
    "2P4GHZ",   "BLE_CODED_500KBPS",  "BLE_CODED_125KBPS", "BLE_2MBPS",
    "BLE_1MBPS"};

// One-dash names of several letters, which the parser only knows in their long form.
const std::pair<const char*, const char*> kMultiLetter[] = {
    {"-dbgo", "--debug_filename"},
    {"-dbgf", "--debug_format"},
    {"-dbg", "--debug"},
    {"-fr", "--freq"},
};

std::vector<std::string> mapMultiLetterNames(int argc, const char* const* argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        for (const auto& [shortName, longName] : kMultiLetter) {
            const std::string s = shortName;
            if (a == s) {
                a = longName;
                break;
            }
            if (a.rfind(s + "=", 0) == 0) {
                a = std::string(longName) + a.substr(s.size());
                break;
            }
        }
        out.push_back(std::move(a));
    }
    return out;
}

// A device name must name something, and the bridge's address after its "@" must be one the
// tool can connect to: an empty name (or nothing before "@host") would open nothing without a
// word, an empty address would silently open the local device, a bad port would only fail
// after the wait for the connection. An alias that matches nothing is reported when the run
// looks for it. probe takes the name part alone.
CLI::Validator deviceName(bool with_bridge = true) {
    return CLI::Validator(
        [with_bridge](std::string& value) -> std::string {
            using Problem = DeviceName::Problem;
            const DeviceName name = parseDeviceName(value);
            switch (name.problem) {
                case Problem::EmptyDevice:
                    return name.why;
                case Problem::EmptyBridgeAddress:
                case Problem::BadBridgeAddress:
                    return with_bridge ? name.why : "";
                default:
                    return "";
            }
        },
        "", "device");
}

// A bridge's host given to ports -d must name something the tool can connect to.
CLI::Validator named(const char* what) {
    return CLI::Validator(
        [what](std::string& value) -> std::string {
            const std::string part = value.substr(0, value.find('@'));
            if (part.find_first_not_of(" \t") == std::string::npos) {
                return fmt::format("the {} name is empty", what);
            }
            return "";
        },
        "", "named");
}

CLI::Validator bridgeAddress() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            const std::string host = value.substr(0, value.find('@'));
            if (host.empty()) return "the bridge address after \"@\" is empty";
            const BridgeAddress address = parseBridgeAddress(host);
            if (!address.valid) {
                return fmt::format("{} is not a bridge address: {}", printableText(host),
                                   address.problem);
            }
            return "";
        },
        "", "bridge");
}

// Integers the tool passes on in a narrower type are checked before anything runs.
CLI::Validator inRange(int64_t low, uint64_t high, const char* what) {
    return CLI::Validator(
        [low, high, what](std::string& value) -> std::string {
            int64_t n = 0;
            // Not an integer at all: the conversion reports it.
            if (!CLI::detail::lexical_cast(value, n)) return "";
            if (n < low || (n >= 0 && static_cast<uint64_t>(n) > high)) {
                return fmt::format("{} is out of range: {} must be from {} to {}", value, what, low,
                                   high);
            }
            return "";
        },
        "", "range");
}

// A binding key is 16 bytes: 32 hexadecimal digits, blanks between them allowed. A text that
// can never be one is refused before anything is sent: taken to the board, it would make the
// tool throw the binding away and bind anew. The message does not repeat the text (a secret).
const char* const kNotAKey =
    "not a binding key: a key is 32 hexadecimal digits (blanks between them are allowed; no 0x, "
    "colons or dashes)";

bool canBeAKey(const std::string& text) {
    if (text.empty()) return true;  // no key: bind anew
    std::optional<Bytes> key = cpc::parseBindingKey(text);
    const bool ok = key && key->size() == cpc::CpcConstants::BINDING_KEY_SIZE;
    if (key) crypto::cleanse(*key);
    return ok;
}

CLI::Validator bindingKeyText() {
    return CLI::Validator(
        [](std::string& value) -> std::string { return canBeAKey(value) ? "" : kNotAKey; }, "",
        "key");
}

// The serial speed type of the line and of the port (32 bits).
const uint64_t kMaxSpeed = std::numeric_limits<decltype(SerialLineSettings::baudrate)>::max();
const CLI::Validator kSpeed = inRange(1, kMaxSpeed, "a speed in bit/s");

void addDevice(CLI::App* sub, Args& a) {
    // Required unless --devices names the boards (checked once parsed). One name per -d:
    // a word after it is the positional argument, as with one board.
    sub->add_option("-d,--device", a.devices, "Device file (UNIX) or COM-port (WINDOWS)")
        ->check(deviceName())
        ->type_name("DEVICE")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Running on several boards at once.
void addManyBoards(CLI::App* sub, Args& a) {
    sub->add_option("--devices", a.devices_file,
                    "File of device names, one per line ('#' starts a comment); with -d too")
        ->type_name("FILE");
    sub->add_option("--keys", a.keys_file,
                    "File of 'DEVICE KEY' lines (mode 0600); new bindings are written back")
        ->type_name("FILE");
    sub->add_option("--jobs", a.jobs, "Boards run at once (default: all)")
        ->check(CLI::Range(1, 4096))
        ->type_name("N");
    // How the many-board runner hands each board's key to its child without the process list
    // showing it.
    sub->add_option("--key-fd", a.key_fd)->check(CLI::Range(3, 1023))->group("");
}

// Where a bridged device's token and trusted certificates come from; never the token itself,
// which the process list would show.
void addBridgeOptions(CLI::App* sub, Args& a) {
    sub->add_option("--bridge-token-file", a.bridge_token_file,
                    "File holding the bridge's access token (or $ULX_BRIDGE_TOKEN_FILE)")
        ->type_name("FILE");
    sub->add_option("--bridge-ca", a.bridge_ca,
                    "Certificates a wss:// bridge must be signed by (or $ULX_BRIDGE_CA; the "
                    "system's trust store without)")
        ->type_name("FILE");
}

void addLogOptions(CLI::App* sub, Args& a) {
    sub->add_option("--debug", a.debug, "Уровень вывода информации отладочной")
        ->check(CLI::IsMember(kLevels))
        ->capture_default_str();
    sub->add_option("--debug_filename", a.debug_filename, "Куда выводиться отладочная информация")
        ->type_name("FILE");
    sub->add_option("--debug_format", a.debug_format, "Формат вывода отладочнай информации")
        ->capture_default_str();
    sub->footer("Short forms: -dbg is --debug, -dbgo is --debug_filename, -dbgf is --debug_format" +
                std::string(sub->get_name() == "radiotest" ? ", -fr is --freq.\n" : ".\n"));
}

// -b auto: the speed is found by probing before the command runs; the option holds the
// default meanwhile.
CLI::Validator speedOrAuto(bool& is_auto) {
    return CLI::Validator(
        [&is_auto](std::string& value) -> std::string {
            is_auto = value == "auto";
            if (is_auto) value = "115200";
            return "";
        },
        "", "auto");
}

CLI::Option* addSpeed(CLI::App* sub, Args& a) {
    return sub->add_option("-b,--baudrate", a.baudrate, "Скорость порта.")
        ->transform(speedOrAuto(a.baud_auto))
        ->check(kSpeed)
        ->capture_default_str()
        ->type_name("INT|auto");
}

void addCommon(CLI::App* sub, Args& a) {
    addSpeed(sub, a);
    sub->add_option("--link", a.link,
                    "How the board is reached: cpc, ash (EZSP NCP without CPC), hdlc (Spinel RCP "
                    "without CPC) or auto")
        ->check(CLI::IsMember({"cpc", "ash", "hdlc", "auto"}))
        ->capture_default_str();
    sub->add_option("-k,--key", a.key, "binding key")->check(bindingKeyText())->type_name("KEY");
    addLogOptions(sub, a);
}

// Flash writes of the Zigbee endpoint: whole 16-byte blocks, at most what one write carries.
void addChunk(CLI::App* sub, Args& a) {
    using zigbee::ZigbeeClass;
    const CLI::Validator size(
        [](std::string& value) -> std::string {
            int64_t n = 0;
            // Not an integer at all: the conversion reports it.
            if (!CLI::detail::lexical_cast(value, n)) return "";
            const auto step = static_cast<int64_t>(ZigbeeClass::LOAD_CHUNK_STEP);
            const auto max = static_cast<int64_t>(ZigbeeClass::LOAD_CHUNK_MAX);
            if (n < step || n > max || n % step != 0) {
                return fmt::format(
                    "{} is not a flash write size: N must be a multiple of {} "
                    "from {} to {}",
                    value, step, step, max);
            }
            return "";
        },
        "", "chunk");
    sub->add_option("--chunk", a.chunk,
                    "Data bytes in each flash write (a multiple of 16 from 16 to 112; a board "
                    "that refuses larger writes gets 48)")
        ->check(size)
        ->capture_default_str()
        ->type_name("N");
}

// The image commands' write at another speed: a speed in bit/s, or "max".
void addTransferSpeed(CLI::App* sub, Args& a) {
    const CLI::Validator speed(
        [](std::string& value) -> std::string {
            if (value == "max") return "";
            int64_t n = 0;
            if (!CLI::detail::lexical_cast(value, n) || n < 1 ||
                static_cast<uint64_t>(n) > kMaxSpeed) {
                return fmt::format("{} is not a speed: N in bit/s, from 1 to {}, or max", value,
                                   kMaxSpeed);
            }
            return "";
        },
        "", "transfer speed");
    sub->add_option("--transfer-speed", a.transfer_speed,
                    "Write the image at this speed (bit/s, or max: the fastest of 921600, 460800 "
                    "and 230400 that works), then bring the board back to its speed")
        ->check(speed)
        ->type_name("N|max");
}

void addRadio(CLI::App* sub, Args& a) {
    sub->add_option("-m,--mode", a.mode, "Rail test mode")
        ->check(CLI::IsMember(kModes))
        ->capture_default_str();
    sub->add_option("--freq", a.freq, "Rail test mode")
        ->check(CLI::IsMember(kBands2p4))
        ->capture_default_str();
    // Each goes to the board as one byte.
    sub->add_option("-c,--channel", a.channel, "Channel. For most cases")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    sub->add_option("-p,--power", a.power, "Power")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    sub->add_option("-t,--timeout", a.timeout, "Timeout in milliseconds")
        ->check(inRange(0, std::numeric_limits<uint32_t>::max(), "a time in ms"))
        ->capture_default_str();
}

}  // namespace

std::string versionBanner() {
    const std::string platform = platform::systemName("Linux");
    return fmt::sprintf("*** Platform: %s Version: %02X.%02X.%02X.%02X ***", platform,
                        (MY_VERSION >> 24) & 0xFF, (MY_VERSION >> 16) & 0xFF,
                        (MY_VERSION >> 8) & 0xFF, MY_VERSION & 0xFF);
}

namespace {

struct Registration {
    CLI::App* sub;
    Handler handler;
    Subcommand subcommand;
};
using Registered = std::vector<Registration>;

// How the options travel when the many-board runner runs the command again (see Relay); every
// option not named here goes to the children and the retry line as it was given.
const std::pair<const char*, Relay> kRelays[] = {
    {"--device", Relay::Nowhere},    // each child gets its board, the retry line the failed ones
    {"--devices", Relay::Nowhere},   // read into the boards already
    {"--key-fd", Relay::Nowhere},    // the runner hands each child its own key
    {"--key", Relay::RetryOnly},     // a child gets its key on a descriptor
    {"--keys", Relay::RetryOnly},    // read and written back by the runner
    {"--jobs", Relay::RetryOnly},    // the runner's own
    {"--json", Relay::RetryOnly},    // a child always writes events
    {"--events", Relay::RetryOnly},
};

Relay relayOf(const CLI::Option* opt) {
    for (const auto& [name, relay] : kRelays) {
        if (opt->check_name(name)) return relay;
    }
    return Relay::Everywhere;
}

// The options and arguments of the chosen subcommand in the order given, each with its first
// name (the short one if any) and its value as given; an option given more than once counts
// once, with its last value, where it was last given.
void recordGiven(const CLI::App& sub, Args& a) {
    std::map<const CLI::Option*, size_t> taken;  // results of each option read so far
    for (const CLI::Option* opt : sub.parse_order()) {
        const auto& results = opt->results();
        size_t& n = taken[opt];
        GivenOption given;
        if (opt->nonpositional()) {
            given.name = opt->get_snames().empty() ? "--" + opt->get_lnames().front()
                                                   : "-" + opt->get_snames().front();
        }
        if (opt->get_expected_max() > 0) {  // not a flag
            given.value = n < results.size() ? results[n] : std::string();
            // -b auto holds the default speed meanwhile.
            if (opt->check_name("--baudrate") && a.baud_auto) given.value = "auto";
            given.is_default = *given.value == opt->get_default_str();
        }
        ++n;
        given.relay = relayOf(opt);
        if (opt->get_multi_option_policy() != CLI::MultiOptionPolicy::TakeAll) {
            for (auto it = a.given.begin(); it != a.given.end(); ++it) {
                if (!it->name.empty() && it->name == given.name) {
                    if (it->value) crypto::cleanse(*it->value);
                    a.given.erase(it);
                    break;
                }
            }
        }
        a.given.push_back(std::move(given));
    }
}

// The six board commands, each with its positional argument, the device, radio and common
// options, in the order the help lists them.
void addBoardCommands(CLI::App& app, Args& a, Registered& registered) {
    struct Sub {
        const char* name;
        const char* help;
        Handler handler;
        Subcommand subcommand;
    };
    const Sub subs[] = {
        {"info", "Prints board information", infoFunc, Subcommand::Info},
        {"update", "Обновляем контролер", updateFunc, Subcommand::Update},
        {"bootloader", "Обновляем bootloader", bootloaderFunc, Subcommand::Bootloader},
        {"se", "Обновляем se", seFunc, Subcommand::Se},
        {"uart", "Устанавливаем частоту uart", uartFunc, Subcommand::Uart},
        {"radiotest", "Радио тест", radiotestFunc, Subcommand::Radiotest},
    };
    for (const auto& s : subs) {
        CLI::App* sub = app.add_subcommand(s.name, s.help);
        const Subcommand c = s.subcommand;
        if (writesImage(c)) {
            sub->add_option("filename", a.filename, "Образ с помощью которого обновим.")
                ->required();
        } else if (c == Subcommand::Uart) {
            sub->add_option("new", a.new_, "Скорость порта.")->required()->check(kSpeed);
        }
        addDevice(sub, a);
        if (c == Subcommand::Radiotest) addRadio(sub, a);
        if (c == Subcommand::Update || c == Subcommand::Se) addChunk(sub, a);
        if (writesImage(c)) addTransferSpeed(sub, a);
        addCommon(sub, a);
        addManyBoards(sub, a);
        addBridgeOptions(sub, a);
        if (c == Subcommand::Bootloader) {
            sub->add_flag("--force", a.force,
                          "Write the container even when it is not a bootloader or is for "
                          "another chip");
        }
        if (c == Subcommand::Info) {
            sub->add_flag("--json", a.json,
                          "Print the report as one JSON object (no status lines)");
        } else {
            sub->add_flag("--json", a.json,
                          "Print JSON events, one per line, instead of the status lines");
        }
        sub->add_flag("--events", a.events,
                      "Print JSON events, one per line (for programs that run the tool)");
        registered.push_back({sub, s.handler, c});
    }
}

// ports comes after the six board commands: it lists ports and touches no board.
void addPortsCommand(CLI::App& app, Args& a, Registered& registered) {
    CLI::App* ports = app.add_subcommand("ports", "Lists the serial ports and their aliases");
    ports
        ->add_option("-d,--host", a.host,
                     "Bridge host[:port] whose ports to list (this machine's without it)")
        ->check(named("host"))
        ->check(bridgeAddress())
        ->type_name("HOST");
    ports->add_flag("--json", a.json, "Print one JSON array of the port records");
    addLogOptions(ports, a);
    addBridgeOptions(ports, a);
    registered.push_back({ports, portsFunc, Subcommand::Ports});
}

// probe comes last: it looks for boards on the devices named, or on every port.
CLI::Option* addProbeCommand(CLI::App& app, Args& a, Registered& registered) {
    CLI::App* probe =
        app.add_subcommand("probe", "Finds what answers on each device and at which speed");
    probe
        ->add_option("-d,--device", a.devices,
                     "Device to probe (repeatable; every serial port when none is named)")
        ->check(deviceName(false))
        ->type_name("DEVICE")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    probe->add_option("--devices", a.devices_file, "File naming devices to probe, one a line")
        ->type_name("FILE");
    CLI::Option* speed = addSpeed(probe, a);
    speed->description("Speed to try first");
    probe->add_option("-k,--key", a.key, "binding key")->type_name("KEY");
    probe->add_flag("--json", a.json, "Print one JSON array with an object per device");
    addBridgeOptions(probe, a);
    probe->add_flag("--recover", a.recover,
                    "Bring a board left in the radio test's Serial API stage back to CPC");
    addLogOptions(probe, a);
    registered.push_back({probe, probeFunc, Subcommand::Probe});
    return speed;
}

// The boards of a board command: -d given at least once or a --devices list, every board
// named once.
void checkBoards(const Registered& registered, Args& a) {
    bool board_command = false;
    bool probe = false;
    bool uart = false;
    for (const auto& r : registered) {
        if (r.sub->parsed() && r.subcommand != Subcommand::Ports) {
            board_command = true;
            probe = r.subcommand == Subcommand::Probe;
        }
        if (r.sub->parsed() && r.subcommand == Subcommand::Uart) uart = true;
    }
    if (!board_command) return;
    if (!a.devices_file.empty()) {
        std::string why;
        const auto listed = readDeviceList(a.devices_file, why);
        if (!listed) throw CLI::ValidationError("--devices", why);
        a.devices.insert(a.devices.end(), listed->begin(), listed->end());
    }
    // probe looks at every port when none is named; a list that names none is a mistake.
    if (a.devices.empty() && (!probe || !a.devices_file.empty())) {
        if (a.devices_file.empty()) throw CLI::RequiredError("--device");
        throw CLI::ValidationError("--devices", a.devices_file + " names no device");
    }
    const std::string twice = listedTwice(a.devices);
    if (!twice.empty()) {
        throw CLI::ValidationError("--device",
                                   printableText(twice) + " is listed twice: one run per board");
    }
    // A raw network port runs at the speed its server set: nothing can change it, so neither
    // another speed nor `uart` gets as far as a board.
    for (const auto& device : a.devices) {
        if (parseDeviceName(device).keepsLineSpeed() &&
            (uart || a.baudrate != kTcpPortSpeed || !a.transfer_speed.empty()))
            throw CLI::ValidationError("--device", kTcpKeepsSpeed);
    }
    if (!a.devices.empty()) a.device = a.devices.front();
    if (!a.key.empty() && (a.link == "ash" || a.link == "hdlc"))
        throw CLI::ValidationError("--key", "binding keys are a CPC feature: not with --link " + a.link);
    if (!a.transfer_speed.empty() && (a.link == "ash" || a.link == "hdlc"))
        throw CLI::ValidationError("--transfer-speed",
                                   "the transfer speed is a CPC feature: not with --link " + a.link);
}

// The usage line of the command where parsing stopped, the error and the hint; status 2.
int usageError(const CLI::App& app, const Registered& registered, const CLI::ParseError& e) {
    const CLI::App* where = &app;
    for (const auto& r : registered) {
        if (r.sub->parsed()) where = r.sub;
    }
    const std::string name =
        where == &app ? std::string("ulx_cpc") : "ulx_cpc " + where->get_name();
    std::cerr << "Usage: " << name << (where == &app ? " [OPTIONS] [SUBCOMMAND]" : " [OPTIONS]")
              << "\n"
              << name << ": error: " << e.what() << "\n"
              << "Run with --help for more information." << std::endl;
    return 2;
}

// The help screen goes to standard output through the one writer of standard output.
int helpScreen(const CLI::App& app, const CLI::Error& e) {
    std::ostringstream text;
    const int status = app.exit(e, text, std::cerr);
    output::write(text.str());
    output::flush();
    return status;
}

}  // namespace

int parseArgs(int argc, const char* const* argv, Args& a) {
    CLI::App app{"Welcome :)", "ulx_cpc"};
    // Options start with "-" on every system: on Windows the parser would otherwise take an
    // absolute path ("/tmp/app.bin") for a "/option".
    app.allow_windows_style_options(false);
    a.program = argc > 0 ? argv[0] : "ulx_cpc";
    app.set_version_flag("--version", std::string("ulx_cpc ") + kVersionText,
                         "Print the version and exit");
    app.require_subcommand(0, 1);
    a.func = dummyFunc;
    Registered registered;
    addBoardCommands(app, a, registered);
    addPortsCommand(app, a, registered);
    const CLI::Option* probe_speed = addProbeCommand(app, a, registered);

    std::vector<std::string> mapped = mapMultiLetterNames(argc, argv);
    std::vector<std::string> reversed(mapped.rbegin(), mapped.rend());
    // The copies of the command line hold the binding key: wipe them once parsed.
    struct Wipe {
        std::vector<std::string>& a;
        std::vector<std::string>& b;
        ~Wipe() {
            for (auto& s : a) crypto::cleanse(s);
            for (auto& s : b) crypto::cleanse(s);
        }
    } wipe{mapped, reversed};
    try {
        app.parse(reversed);
        checkBoards(registered, a);
    } catch (const CLI::CallForHelp& e) {
        return helpScreen(app, e);
    } catch (const CLI::CallForAllHelp& e) {
        return helpScreen(app, e);
    } catch (const CLI::CallForVersion& e) {
        return helpScreen(app, e);
    } catch (const CLI::ParseError& e) {
        return usageError(app, registered, e);
    }
    for (const auto& r : registered) {
        if (r.sub->parsed()) {
            a.subcommand = r.subcommand;
            a.command = r.sub->get_name();
            a.func = r.handler;
            recordGiven(*r.sub, a);
        }
    }
    a.baud_given = probe_speed->count() > 0;
    return -1;
}

Args::~Args() {
    crypto::cleanse(key);
    for (auto& g : given) {
        if (g.value) crypto::cleanse(*g.value);
    }
}

int dummyFunc(const Args&) {
    output::line(versionBanner());
    output::flush();
    return 0;
}

namespace {

// A signal that ends the run ends an open status line first, so that the shell's prompt does
// not land after a progress bar, and says what the run leaves behind (and in the events form
// ends with its result event); then the signal takes its usual course.
void endOpenLine() {
    if (statusLineOpen()) output::endLineAtOnce();
    sayInterrupted(platform::stoppingSignal());
}

int runCommand(int argc, char** argv) {
    try {
        Args args;
        const int early = parseArgs(argc, argv, args);
        if (early >= 0) return early;
        // probe runs on several devices itself.
        if (args.subcommand != Subcommand::Probe && args.manyBoards()) {
            if (args.events) args.json = true;  // the runner's events are its --json
            return runManyBoards(args);
        }
        // One board: JSON events with --events, or with --json on the commands whose --json
        // is not one JSON value (info's report, the lists of ports and probe).
        const bool json_events = writesImage(args.subcommand) ||
                                 args.subcommand == Subcommand::Uart ||
                                 args.subcommand == Subcommand::Radiotest;
        if (args.events || (args.json && json_events)) output::useEvents(args.device);
        if (!prepareBridgeAccess(args)) return kExitFailure;
        if (args.key_fd >= 0 && !readKeyFrom(static_cast<int>(args.key_fd), args.key)) {
            return kExitFailure;
        }
        if (!canBeAKey(args.key)) {
            // A key handed over on a descriptor is checked as one on the command line is.
            std::fprintf(stderr, "ulx_cpc: --key: %s\n", kNotAKey);
            return 2;
        }
        // -b auto: the board's speed is found first (probe takes it as no hint).
        if (args.baud_auto && args.subcommand != Subcommand::Probe && !args.device.empty() &&
            !resolveAutoSpeed(args)) {
            return kExitFailure;
        }
        if (const int status = prepareLink(args); status >= 0) return status;
        return args.func(args);
    } catch (const ULXIOException&) {
        // A device that vanished in the middle of an exchange: the port has logged the error.
        return kExitFailure;
    } catch (...) {
        // Nothing may leave main uncaught.
        ulxProcessException("ulx_cpc");
        return kExitFailure;
    }
}

}  // namespace

int Main(int argc, char** argv) {
    platform::endProcessOnStop(endOpenLine);
    // A reader that went away (`| head`) is a write error, as a full disk is: the run stops on
    // the road it takes for that, instead of dying in the middle of a write.
    platform::ignoreBrokenPipes();
    const int status = runCommand(argc, argv);
    // A step that failed may have left its progress bar open.
    endStatusLine();
    // The result event of the events form, and the last flush.
    output::finish(status);
    return finishStandardOutput("ulx_cpc", status);
}

}  // namespace ulx::app
