// probe: what is on a serial device, and at which speed. Each speed gets a short window in
// which the board is asked two harmless questions at once: a CPC reset (what every command's
// bring-up sends) and a Serial API capability request (what a board left in the radio test's
// modem stage answers). `-b auto` on the other commands runs the same search first.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/info_sections.h"
#include "app/probe_direct.h"
#include "base/bytes.h"
#include "platform/device_lock.h"

namespace ulx::app {

// The speeds a probe tries, in this order, after the caller's hint.
inline constexpr uint32_t kProbeSpeeds[] = {115200, 230400, 460800, 921600,
                                            57600,  38400,  19200,  9600};
// How long one speed listens for an answer. A board answers within a few milliseconds (the
// longest ask and answer take some 35 ms on the wire at 9600 bit/s); eight silent speeds stay
// under 2 s.
inline constexpr std::chrono::milliseconds kProbeListenWindow{200};
// How long a board that confirmed the reset may take to announce its restart (the CPC response
// time-out); the next request is sent only then, or it would be lost.
inline constexpr std::chrono::milliseconds kProbeBootWait{1000};
// How long a board brought out of the Serial API stage may take to answer CPC again.
inline constexpr std::chrono::milliseconds kRecoverLimit{10000};

// The speeds in the order tried: the hint first, then the list without it.
std::vector<uint32_t> probeSpeeds(std::optional<uint32_t> hint);

// What the probe sends at each speed: the Serial API request, then the CPC reset.
Bytes probeAskBytes();

struct ProbeOptions {
    std::optional<uint32_t> hint;
    bool report = true;     // read the link report of a CPC board
    bool recover = false;   // bring a board in the Serial API stage back to CPC
    bool log_open = false;  // leave the port's own error record of a failed open in the log
    std::string key;        // opens a session when the board reads nothing in clear
    bool direct = true;     // no CPC board: ask for an NCP over ASH and an RCP over HDLC-lite
};

struct ProbeResult {
    enum class Found {
        CpcBoard,
        SerialApiStage,
        NoAnswer,
        InUse,
        PermissionDenied,
        CannotOpen,
        DirectBoard,  // no CPC: an EZSP NCP over ASH or a Spinel RCP over HDLC-lite (direct)
    };
    std::string device;
    Found found = Found::NoAnswer;
    uint32_t baudrate = 0;        // CpcBoard, SerialApiStage: the speed it answered at
    std::vector<uint32_t> tried;  // the speeds asked, in order
    std::optional<LinkReport> report;
    std::optional<DeviceHolder> holder;  // InUse
    std::string reason;                  // PermissionDenied, CannotOpen: in words
    // --recover on a board in the Serial API stage.
    bool recovery_tried = false;
    bool recovered = false;
    std::string recovery_failure;  // why not, in words
    std::optional<LinkReport> recovered_report;
    std::optional<DirectProbe> direct;  // DirectBoard
};

// Finds out what is on the device. Never raises; a vanished device ends as no answer.
ProbeResult probeDevice(const std::string& device, const ProbeOptions& options);

// The result as one line (without the device and without a line end), and the recovery line.
std::string probeLine(const ProbeResult& result, bool recovering = false);
std::string recoveryLine(const ProbeResult& result);
// "protocol 4.0, CPC 4.4.0, application 1.2.0, security on, endpoints 0 1 5 12"
std::string linkReportText(const LinkReport& report);
nlohmann::ordered_json probeJson(const ProbeResult& result);

// True when the result counts as a board that answered (a recovered board does).
bool answeredAsCpc(const ProbeResult& result);
// The line of a board without CPC.
std::string directProbeLine(const ProbeResult& result);

int probeFunc(const Args& args);

// -b auto: finds the speed of the board on args.device and puts it in args.baudrate, saying
// "board found at N bit/s" on standard error; false (after saying why) when no CPC board
// answered. Configures the log first.
bool resolveAutoSpeed(Args& args);

}  // namespace ulx::app
