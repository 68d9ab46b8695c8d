// probe: for each device, what answers on it and at which speed; -b auto; --recover.
#include "app/probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

#include "app/flows.h"
#include "app/info_sections.h"
#include "app/link.h"
#include "console/logging.h"
#include "console/output.h"
#include "console/ulx_aux.h"
#include "serial_api/ulx_sapi.h"
#include "transport/ulx_serialport.h"
#include "cpc/cpc.h"

namespace ulx::app {
namespace {

using Clock = std::chrono::steady_clock;
using Found = ProbeResult::Found;

// The Serial API request of the probe: the controller's capabilities, a plain read.
constexpr uint8_t kSapiAsk = sapi::FUNC_ID_SERIAL_API_GET_INIT_DATA;
// Reasons of a port that opened nothing without an error of its own.
constexpr const char* kNoAdapter = "matches no attached adapter";
constexpr const char* kBridgeRefused = "the bridge did not open the device";
constexpr const char* kServerRefused = "the network serial server did not open the line";
// Received bytes kept while listening; a line that streams more is noise.
constexpr size_t kMaxListenBytes = 64 * 1024;
// How long the Serial API stage has to acknowledge its soft reset, and how often it is sent.
constexpr std::chrono::milliseconds kSoftResetAckWait{1000};
constexpr int kSoftResetTries = 3;
// Pause between the CPC resets that look for the board coming back.
constexpr std::chrono::milliseconds kRecoverPoll{100};

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A CPC reset on the system endpoint, as a fresh link sends it (sequence 0). The sequence
// byte lands where a Serial API frame has its length: a board in the Serial API stage reads
// a frame of length 0 and answers NAK at once, nothing else.
Bytes cpcResetAsk() {
    cpc::EndpointRecord system = cpc::makeEndpointRecord(cpc::SL_CPC_ENDPOINT_SYSTEM);
    const Bytes envelope{cpc::CpcConstants::CMD_SYSTEM_RESET, 0, 0, 0};
    return cpc::buildFrame(cpc::SLI_CPC_HDLC_FRAME_TYPE_UNNUMBERED, envelope, system, nullptr);
}

enum class Heard { Nothing, Cpc, SerialApi, Direct };

// What arrived, looked through from the start: a good CPC frame on the system endpoint, or the
// Serial API's acknowledgement followed by its answer to the ask.
struct Hearing {
    Heard heard = Heard::Nothing;
    bool reset_confirmed = false;  // Cpc: the frame confirms a reset
    size_t cpc_end = 0;            // Cpc: where the frame ends
    LinkKind direct = LinkKind::Ash;  // Direct: the link of a board without CPC
};

// The first good CPC frame on the system endpoint at or after from; its end, or nothing.
std::optional<cpc::ReceivedFrame> cpcFrame(const Bytes& rx, size_t from, size_t& end) {
    size_t pos = from;
    for (;;) {
        const cpc::Hunt hunt = cpc::huntFrame(rx.data(), rx.size(), pos);
        if (hunt.step == cpc::HuntStep::BAD_HEADER) continue;
        if (hunt.step == cpc::HuntStep::NEED_MORE) return std::nullopt;
        const auto start = rx.begin() + static_cast<std::ptrdiff_t>(pos);
        const Bytes frame(start, start + static_cast<std::ptrdiff_t>(hunt.size));
        pos += hunt.size;
        cpc::EndpointRecord system = cpc::makeEndpointRecord(cpc::SL_CPC_ENDPOINT_SYSTEM);
        cpc::ReceivedFrame decoded = cpc::decodeFrame(frame, system, nullptr);
        if (decoded.status == cpc::CpcStatus::STATUS_SUCCESS) {
            end = pos;
            return decoded;
        }
        // A frame that does not hold up: only its flag is passed over.
        pos -= hunt.size - 1;
    }
}

bool serialApiAnswer(const Bytes& rx) {
    const auto ack = std::find(rx.begin(), rx.end(), sapi::ACK_CODE);
    if (ack == rx.end()) return false;
    for (size_t i = static_cast<size_t>(ack - rx.begin()) + 1; i < rx.size(); ++i) {
        if (rx[i] != sapi::SOF_CODE) continue;
        const sapi::ParseResult parsed = sapi::parseFrame(rx.data() + i, rx.size() - i, false);
        if (parsed.status == sapi::ParseStatus::Frame && parsed.result.size() > 3 &&
            parsed.result[3] == kSapiAsk) {
            return true;
        }
    }
    return false;
}

Hearing lookThrough(const Bytes& rx, bool direct) {
    Hearing h;
    if (const auto frame = cpcFrame(rx, 0, h.cpc_end)) {
        h.heard = Heard::Cpc;
        h.reset_confirmed = frame->cpc_payload && cpc::resetConfirmed(*frame->cpc_payload);
        return h;
    }
    if (serialApiAnswer(rx)) {
        h.heard = Heard::SerialApi;
    } else if (const auto kind = direct ? directAnswer(rx) : std::nullopt) {
        h.heard = Heard::Direct;
        h.direct = *kind;
    }
    return h;
}

// Reads what comes until done(rx) holds or the deadline passes; true when it held.
template <class Done>
bool listenUntil(Port& port, Clock::time_point deadline, Bytes& rx, Done done) {
    for (;;) {
        if (done(rx)) return true;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        port.setReadTimeout(std::max(secondsOf(left), 0.001));
        const Bytes got = port.ReadAhead(1, 4096);
        rx.insert(rx.end(), got.begin(), got.end());
        if (rx.size() > kMaxListenBytes) {
            rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(rx.size() / 2));
        }
    }
}

// Drops what the line delivered before the ask.
void dropInput(Port& port) { port.discardInput(); }

// A local device takes a new speed at once; a bridge takes it as the device opens.
bool setSpeed(Port& port, uint32_t speed) {
    if (port.changesSpeedOpen()) {
        try {
            return port.setBaudrate(speed);
        } catch (const ULXIOException&) {
            return false;  // the device refuses this speed; the port has logged it
        }
    }
    port.Close(true);
    port.setBaudrate(speed);
    return port.Open();
}

// Asks at each speed in turn until something answers.
Hearing searchSpeeds(Port& port, const std::vector<uint32_t>& speeds, ProbeResult& result,
                     Bytes& rx, bool direct) {
    Bytes ask = probeAskBytes();
    // Boards without CPC are asked in the same window, after the CPC reset.
    if (direct) {
        const Bytes more = directAskBytes();
        ask.insert(ask.end(), more.begin(), more.end());
    }
    for (const uint32_t speed : speeds) {
        if (!setSpeed(port, speed)) continue;
        result.tried.push_back(speed);
        dropInput(port);
        rx.clear();
        const auto deadline = Clock::now() + kProbeListenWindow;
        if (!port.Write(ask)) continue;
        Hearing h;
        if (listenUntil(port, deadline, rx, [&h, direct](const Bytes& got) {
                h = lookThrough(got, direct);
                return h.heard != Heard::Nothing;
            })) {
            result.baudrate = speed;
            return h;
        }
    }
    return {};
}

// The report a fresh link reads, in clear, or in a session opened with the key when the board
// reads nothing in clear. No binding is made.
std::optional<LinkReport> readReport(cpc::CpcClass& link, const std::string& key) {
    if (!link.systemReset()) return std::nullopt;
    LinkReport report = readLinkReport(link);
    const bool complete = report.protocol_version && report.cpc_version && report.app_version &&
                          report.security && report.endpoints;
    if (!complete && !key.empty() && report.security.value_or(true) &&
        link._securityInitSesion(key)) {
        report = readLinkReport(link);
    }
    return report;
}

// Sends the Serial API soft reset until the board acknowledges it.
bool softReset(Port& port) {
    const Bytes frame =
        sapi::buildFrame(sapi::FUNC_ID_SERIAL_API_SOFT_RESET, {}, std::nullopt, false);
    for (int i = 0; i < kSoftResetTries; ++i) {
        dropInput(port);
        if (!port.Write(frame)) return false;
        Bytes rx;
        bool nak = false;
        const bool acked =
            listenUntil(port, Clock::now() + kSoftResetAckWait, rx, [&nak](const Bytes& got) {
                for (const uint8_t b : got) {
                    if (b == sapi::ACK_CODE) return true;
                    if (b == sapi::NACK_CODE || b == sapi::CAN_CODE) nak = true;
                }
                return false;
            });
        if (acked) return true;
        if (!nak) return false;  // silence: sending again changes nothing
    }
    return false;
}

// Brings a board in the Serial API stage back to CPC and proves it with a CPC reset.
void recover(std::unique_ptr<Port> port, ProbeResult& result, const std::string& key) {
    result.recovery_tried = true;
    if (!softReset(*port)) {
        result.recovery_failure = "the board did not acknowledge the Serial API soft reset";
        return;
    }
    cpc::CpcClass link;
    link.connect(std::move(port));
    const auto deadline = Clock::now() + kRecoverLimit;
    bool answered = false;
    while (!answered && Clock::now() < deadline) {
        std::this_thread::sleep_for(kRecoverPoll);
        answered = link.systemReset();
    }
    if (!answered) {
        result.recovery_failure =
            fmt::format("no CPC answer at {} bit/s within {} s of the Serial API soft reset",
                        result.baudrate, kRecoverLimit.count() / 1000);
        return;
    }
    result.recovered = true;
    result.recovered_report = readReport(link, key);
}

void openFailed(const Port& port, ProbeResult& result) {
    using Kind = PortOpenFailure::Kind;
    const auto& failure = port.openFailure();
    if (!failure) {
        result.found = Found::CannotOpen;
        result.reason = port.deviceName().empty() ? kNoAdapter
                        : port.bridged()          ? kBridgeRefused
                                                  : kServerRefused;
        return;
    }
    switch (failure->kind) {
        case Kind::InUse:
            result.found = Found::InUse;
            result.holder = failure->holder;
            return;
        case Kind::PermissionDenied:
            result.found = Found::PermissionDenied;
            result.reason = failure->reason;
            return;
        default:
            result.found = Found::CannotOpen;
            result.reason = failure->reason;
            return;
    }
}

std::string speedList(const std::vector<uint32_t>& speeds) {
    std::string text;
    for (const uint32_t s : speeds) text += (text.empty() ? "" : ", ") + std::to_string(s);
    return text;
}

std::string valueOr(const std::optional<std::string>& value) {
    return value ? printableText(*value) : "unknown";
}

}  // namespace

std::vector<uint32_t> probeSpeeds(std::optional<uint32_t> hint) {
    std::vector<uint32_t> speeds;
    if (hint) speeds.push_back(*hint);
    for (const uint32_t s : kProbeSpeeds) {
        if (!hint || s != *hint) speeds.push_back(s);
    }
    return speeds;
}

Bytes probeAskBytes() {
    Bytes bytes = sapi::buildFrame(kSapiAsk, {}, std::nullopt, false);
    const Bytes reset = cpcResetAsk();
    bytes.insert(bytes.end(), reset.begin(), reset.end());
    return bytes;
}

ProbeResult probeDevice(const std::string& device, const ProbeOptions& options) {
    ProbeResult result;
    result.device = device;
    const std::vector<uint32_t> speeds = probeSpeeds(options.hint);
    try {
        // Opened at a speed every device takes; each speed is set before it is asked.
        auto port = std::make_unique<Port>(device, kProbeSpeeds[0], false, true);
        port->setLogOpenFailure(options.log_open);
        try {
            if (!port->Open()) {
                openFailed(*port, result);
                return result;
            }
        } catch (const ULXIOException&) {
            openFailed(*port, result);
            return result;
        }
        Bytes rx;
        const Hearing h = searchSpeeds(*port, speeds, result, rx, options.direct);
        if (h.heard == Heard::Nothing) {
            result.found = Found::NoAnswer;
            return result;
        }
        if (h.heard == Heard::Direct) {
            // A board without CPC: asked again on its own link, for its protocol version.
            result.found = Found::DirectBoard;
            port->Close(true);
            port.reset();
            result.direct = probeDirect(device, {result.baudrate}, h.direct);
            if (!result.direct) result.direct = DirectProbe{h.direct, result.baudrate, {}, 0, 0, ""};
            return result;
        }
        if (h.heard == Heard::SerialApi) {
            result.found = Found::SerialApiStage;
            if (options.recover) recover(std::move(port), result, options.key);
            return result;
        }
        result.found = Found::CpcBoard;
        if (h.reset_confirmed) {
            // The board restarts and announces it; what is sent before that is lost.
            size_t end = 0;
            listenUntil(*port, Clock::now() + kProbeBootWait, rx, [&](const Bytes& got) {
                return cpcFrame(got, h.cpc_end, end).has_value();
            });
        }
        if (!options.report) return result;
        cpc::CpcClass link;
        link.connect(std::move(port));
        result.report = readReport(link, options.key);
        if (!result.report) result.report = LinkReport{};
    } catch (const ULXIOException&) {
        // The device went away under the probe (the port has logged it): what was found
        // stands; a search cut short found nothing.
        if (result.baudrate == 0) result.found = Found::NoAnswer;
    }
    return result;
}

std::string linkReportText(const LinkReport& r) {
    std::string endpoints = "unknown";
    if (r.endpoints) {
        endpoints.clear();
        for (const int ep : *r.endpoints)
            endpoints += (endpoints.empty() ? "" : " ") + std::to_string(ep);
        if (endpoints.empty()) endpoints = "none";
    }
    return fmt::format("protocol {}, CPC {}, application {}, security {}, endpoints {}",
                       valueOr(r.protocol_version), valueOr(r.cpc_version), valueOr(r.app_version),
                       r.security ? (*r.security ? "on" : "off") : "unknown", endpoints);
}

std::string probeLine(const ProbeResult& r, bool recovering) {
    switch (r.found) {
        case Found::CpcBoard: {
            std::string text = fmt::format("CPC board at {} bit/s", r.baudrate);
            if (r.report) text += ": " + linkReportText(*r.report);
            return text;
        }
        case Found::SerialApiStage: {
            std::string text = fmt::format(
                "radio test Serial API stage at {} bit/s (left by an interrupted radiotest)",
                r.baudrate);
            if (!recovering) {
                text += ": `ulx_cpc probe --recover -d " + printableText(r.device) +
                        "` brings the board back";
            }
            return text;
        }
        case Found::NoAnswer:
            if (r.tried.empty()) return "no answer: the device takes none of the speeds tried";
            return "no answer at " + speedList(r.tried) +
                   " bit/s: is the board powered, is this its port, is it running other firmware?";
        case Found::InUse: {
            const std::string who = holderText(r.holder);
            return "in use by another program" + (who.empty() ? "" : ": " + who);
        }
        case Found::PermissionDenied:
            return r.reason;
        case Found::CannotOpen:
            return "cannot open: " + r.reason;
        case Found::DirectBoard:
            return directProbeLine(r);
    }
    return "";
}

std::string recoveryLine(const ProbeResult& r) {
    if (!r.recovered) return "not recovered: " + r.recovery_failure;
    std::string text = fmt::format("recovered: CPC board at {} bit/s", r.baudrate);
    if (r.recovered_report) text += ": " + linkReportText(*r.recovered_report);
    return text;
}

bool answeredAsCpc(const ProbeResult& r) { return r.found == Found::CpcBoard || r.recovered; }

std::string directProbeLine(const ProbeResult& r) {
    const DirectProbe& d = *r.direct;
    if (d.kind == LinkKind::Hdlc) {
        return fmt::format("Spinel RCP over HDLC-lite (no CPC; --link hdlc) at {} bit/s: Spinel {}",
                           r.baudrate, d.spinel_version);
    }
    std::string text =
        fmt::format("EZSP NCP over ASH (no CPC; --link ash) at {} bit/s", r.baudrate);
    if (d.ezsp_protocol) {
        text += fmt::format(": EZSP protocol {}, stack type {}, stack version {:04x}",
                            *d.ezsp_protocol, d.stack_type, d.stack_version);
    }
    return text;
}

namespace {

const char* foundName(Found found) {
    switch (found) {
        case Found::CpcBoard:
            return "cpc";
        case Found::SerialApiStage:
            return "serial_api";
        case Found::NoAnswer:
            return "no_answer";
        case Found::InUse:
            return "in_use";
        case Found::PermissionDenied:
            return "permission_denied";
        case Found::DirectBoard:
            return "direct";
        case Found::CannotOpen:
            break;
    }
    return "cannot_open";
}

void addReport(nlohmann::ordered_json& object, const LinkReport& r) {
    // Board texts that are not UTF-8 are written with U+FFFD in place of the bad bytes.
    // Versions as info --json gives them: numbers, and the text beside them.
    using json = nlohmann::ordered_json;
    const auto numbers = [](const std::optional<std::string>& text) {
        const auto parts = text ? versionNumbers(*text) : std::nullopt;
        return parts && !parts->empty() ? std::optional(*parts) : std::nullopt;
    };
    const auto protocol = numbers(r.protocol_version);
    object["protocol_version"] = protocol ? json(protocol->front()) : json();
    if (r.protocol_version) object["protocol_version_text"] = *r.protocol_version;
    const auto cpc = numbers(r.cpc_version);
    object["cpc_version"] = cpc ? json(*cpc) : json();
    if (r.cpc_version) object["cpc_version_text"] = *r.cpc_version;
    object["app_version"] =
        r.app_version ? nlohmann::ordered_json(*r.app_version) : nlohmann::ordered_json();
    object["security"] =
        r.security ? nlohmann::ordered_json(*r.security) : nlohmann::ordered_json();
    object["endpoints"] =
        r.endpoints ? nlohmann::ordered_json(*r.endpoints) : nlohmann::ordered_json();
}

}  // namespace

nlohmann::ordered_json probeJson(const ProbeResult& r) {
    nlohmann::ordered_json object;
    object["device"] = r.device;
    object["found"] = foundName(r.found);
    if (r.found == Found::CpcBoard || r.found == Found::SerialApiStage ||
        r.found == Found::DirectBoard)
        object["baudrate"] = r.baudrate;
    if (r.direct) {
        object["link"] = linkName(r.direct->kind);
        if (r.direct->ezsp_protocol) {
            object["ezsp_protocol"] = *r.direct->ezsp_protocol;
            object["stack_version"] = fmt::format("{:04x}", r.direct->stack_version);
        }
        if (!r.direct->spinel_version.empty()) object["spinel_version"] = r.direct->spinel_version;
    }
    object["speeds_tried"] = r.tried;
    if (r.report) addReport(object, *r.report);
    if (r.found == Found::InUse) {
        object["pid"] = r.holder && r.holder->pid > 0 ? nlohmann::ordered_json(r.holder->pid)
                                                      : nlohmann::ordered_json();
        object["program"] = r.holder && !r.holder->program.empty()
                                ? nlohmann::ordered_json(r.holder->program)
                                : nlohmann::ordered_json();
    }
    if (r.found == Found::PermissionDenied || r.found == Found::CannotOpen)
        object["reason"] = r.reason;
    object["message"] = probeLine(r, r.recovery_tried);
    if (r.recovery_tried) {
        nlohmann::ordered_json recovery;
        recovery["recovered"] = r.recovered;
        if (r.recovered_report) addReport(recovery, *r.recovered_report);
        recovery["message"] = recoveryLine(r);
        object["recovery"] = std::move(recovery);
    }
    return object;
}

int probeFunc(const Args& args) {
    if (!configureLog(args.debug, args.debug_format, args.debug_filename)) return kExitFailure;
    // -d names and the --devices list, as the command line read them.
    std::vector<std::string> devices = args.devices;
    if (devices.empty()) {
        for (const auto& record : Port::portList()) devices.push_back(record.name);
    }
    if (devices.empty()) {
        std::fprintf(stderr, "no serial ports found\n");
        return kExitFailure;
    }

    ProbeOptions options;
    if (args.baud_given && !args.baud_auto) options.hint = static_cast<uint32_t>(args.baudrate);
    options.recover = args.recover;
    options.key = args.key;
    // Every device is probed at once: a silent one costs its own time, not the others'.
    std::vector<std::future<ProbeResult>> running;
    for (const auto& device : devices) {
        running.push_back(std::async(std::launch::async,
                                     [device, &options] { return probeDevice(device, options); }));
    }
    bool all_answered = true;
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (auto& future : running) {
        const ProbeResult r = future.get();
        all_answered = all_answered && (answeredAsCpc(r) || r.found == Found::DirectBoard);
        if (args.json) {
            array.push_back(probeJson(r));
            continue;
        }
        const std::string name = printableText(r.device);
        output::line(name + ": " + probeLine(r, r.recovery_tried));
        if (r.recovery_tried) output::line(name + ": " + recoveryLine(r));
        output::flush();
    }
    if (args.json) output::jsonValue(array);
    return all_answered ? 0 : kExitFailure;
}

bool resolveAutoSpeed(Args& args) {
    if (!configureLog(args.debug, args.debug_format, args.debug_filename)) return false;
    ProbeOptions options;
    options.report = false;
    // A device that cannot be opened is reported as every command reports it.
    options.log_open = true;
    // A board without CPC is looked for only when the link may be one.
    options.direct = args.link != "cpc";
    const ProbeResult r = probeDevice(args.device, options);
    std::optional<LinkKind> kind;
    if (r.found == Found::CpcBoard) kind = LinkKind::Cpc;
    if (r.found == Found::DirectBoard) kind = r.direct->kind;
    if (kind && (args.link == "auto" || args.link == linkName(*kind))) {
        std::fprintf(stderr, "board found at %u bit/s\n", r.baudrate);
        std::fflush(stderr);
        args.baudrate = r.baudrate;
        if (args.link == "auto") setAutoLink(args, *kind);
        return true;
    }
    if (r.found == Found::CannotOpen && r.reason == kNoAdapter) {
        log::error("%s", unresolvedAliasMessage(args.device));
    } else if (r.found == Found::NoAnswer || r.found == Found::SerialApiStage || kind ||
               r.reason == kBridgeRefused || r.reason == kServerRefused) {
        // Any other failure to open has been logged by the port, as every command logs it.
        std::fprintf(stderr, "%s\n", probeLine(r).c_str());
    }
    return false;
}

}  // namespace ulx::app
