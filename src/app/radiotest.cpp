// radiotest: starts a RAIL radio test through the OpenThread RCP; in modem mode it then
// speaks the Serial API on the same device, sends one test string over the radio and prints
// every radio packet the board reports until the user interrupts it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "app/board_link.h"
#include "app/flows.h"
#include "app/link.h"
#include "console/logging.h"
#include "console/output.h"
#include "base/timing.h"
#include "console/ulx_aux.h"
#include "serial_api/ulx_sapi.h"
#include "open_thread/open_thread.h"
#include "platform/interrupts.h"
#include "programmer/radio.h"

namespace ulx::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kRadioNotification = 0x2A;
constexpr uint32_t kRadioSendAddress = 0xABCD00;
// The test string after its leading channel byte.
const Bytes kTestString = {0x0F, 0x0E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0F,
                           0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
// How long a board may take to start into the modem test and listen to the Serial API.
constexpr double kModemStartAllowance = 2.0;
// The longest a wait of this flow goes on after a signal.
constexpr double kWaitSlice = 0.02;

// Whether a signal asked the run to stop (from the test request on).
bool interrupted() { return platform::StopCatcher::caught() != 0; }

// Sleeps, but not past a signal: false when one came.
bool pause(double seconds) {
    const auto start = Clock::now();
    for (;;) {
        if (interrupted()) return false;
        const double left = seconds - secondsSince(start);
        if (left <= 0) return true;
        sleepFor(std::min(left, kWaitSlice));
    }
}

// From the test request on, Ctrl+C and SIGTERM end the run in order instead of ending the
// process. The port retries a wait that a signal broke off, so a signal does not end a read
// by itself: every wait of the flow is taken in short slices that look at the flag.
using InterruptScope = platform::StopCatcher;

// The status of a run a signal ended, as the shell shows a process the signal ended.
int signalStatus() { return platform::stopStatus(platform::StopCatcher::caught()); }

// A carrier, stream or packet test cannot be stopped: the board does not listen while it runs.
// The run ends at once, saying when the board answers again.
int leaveBoardInTest(Clock::time_point test_start, int64_t duration_ms) {
    const double left = static_cast<double>(duration_ms) / 1000 - secondsSince(test_start);
    const long seconds = std::max(1L, static_cast<long>(std::ceil(left)));
    endStatusLine();
    std::fprintf(stderr, "ulx_cpc: the board stays in its radio test for about %ld s more\n",
                 seconds);
    return signalStatus();
}

Bytes intToBytearrayMsbLsb(uint64_t value, size_t n = 4) { return ulx_int_toarr(value, n, true); }

}  // namespace

// Prints one radio notification as recvIncomingRequest returned it (status, length, type,
// command, payload). True for a radio packet (command 42).
bool RailTestFuncPrintNotification(const sapi::SapiResult& frame) {
    if (frame.size() > 6 && frame[3] == kRadioNotification) {
        Bytes packet;
        for (size_t i = 7; i < frame.size(); ++i) packet.push_back(static_cast<uint8_t>(frame[i]));
        output::radioPacket(static_cast<unsigned>(frame[5]), frame[6], packet);
        return true;
    }
    output::radioUnknown();
    return false;
}

namespace {

// The receive loop of the modem stage; returns when the user interrupts it or something
// inside it fails (a port that cannot be read, a radio frame too short to show).
void receiveNotifications(sapi::SerialAPICommand& api) {
    int received_ok = 0;
    int received_fail = 0;
    for (;;) {
        if (interrupted()) return;
        const sapi::SapiResult frame = api.recvIncomingRequest();
        if (interrupted()) return;
        if (frame.empty() || frame[0] != sapi::RECV_OK) continue;
        if (frame.size() > 3 && frame[3] == kRadioNotification && frame.size() < 7) {
            log::debug("Radio notification too short: %s",
                       splitHexBuff(Bytes(frame.begin() + 2, frame.end())));
            return;
        }
        if (RailTestFuncPrintNotification(frame)) {
            output::radioCount(true, ++received_ok);
        } else {
            output::radioCount(false, ++received_fail);
        }
    }
}

// Ends the modem test: the Serial API soft reset brings the board back to CPC. A board still
// starting into the test does not listen yet: ask again until it answers, within the time a
// start takes.
void endModemTest(sapi::SerialAPICommand& api, Clock::time_point test_start) {
    api.setInterruptCheck(nullptr);
    for (;;) {
        const sapi::SapiResult r = api.sendCommandUnSz(sapi::FUNC_ID_SERIAL_API_SOFT_RESET, {});
        if ((!r.empty() && r[0] != sapi::RECV_NOACK) ||
            secondsSince(test_start) > kModemStartAllowance) {
            break;
        }
    }
    sleepFor(0.5);
}

// The modem stage's work: the test string, then every radio report until a signal or a
// failure inside the loop. Returns the run's status when the run must end here, or nothing
// to end the test with the soft reset.
std::optional<int> runModemTest(sapi::SerialAPICommand& api, int64_t channel) {
    if (!pause(0.5)) return std::nullopt;
    Bytes data = intToBytearrayMsbLsb(kRadioSendAddress, 3);
    Bytes text{static_cast<uint8_t>(channel)};
    text.insert(text.end(), kTestString.begin(), kTestString.end());
    appendInt(data, text.size(), 2, true);
    data.insert(data.end(), text.begin(), text.end());
    const sapi::SapiResult sent =
        api.sendCommandUnSz(sapi::FUNC_ID_NVM_EXT_WRITE_LONG_BUFFER, data);
    if (interrupted()) return std::nullopt;
    if (sent.empty() || sent[0] != sapi::RECV_OK) {
        log::critical("Failed to send string over radio");
        return kExitFailure;
    }
    // A port that fails inside the loop ends it (the port has logged why).
    api.setPortExcPolicy(true);
    bool port_failed = false;
    try {
        receiveNotifications(api);
    } catch (const ULXIOException&) {
        port_failed = true;
    }
    api.setPortExcPolicy(false);
    if (port_failed) {
        // The device went away under the test: there is no board left to reset, and the run
        // did not end as the user asked. Fail it instead of closing as if all went well.
        api.port().Close(true);
        return kExitFailure;
    }
    return std::nullopt;
}

}  // namespace

int radiotestFunc(const Args& args) {
    const bool modem = args.mode == sapi::RAIL_MODE_MODEM_STR;
    std::optional<InterruptScope> scope;
    Clock::time_point test_start;
    {
        auto link = openBoardLink(args);
        if (!link) return kExitFailure;
        // The link is opened by its owner: the RCP object is used without connecting it.
        open_thread::OpenThreadClass open_thread(*link->openThread());
        open_thread.getBoardInfo();
        finallizeStepStatus("Openning port", "OK");

        const auto mode = sapi::railModeCode(args.mode);
        const auto band = ULXProgRadio::getFreqRadiotest2_4Gig(args.freq);
        if (!mode || !band) return kExitFailure;  // the parser admits only known names
        scope.emplace(platform::StopCatcher::Stops::InterruptAndTerminate);
        if (!open_thread.radiotest(
                *mode, static_cast<uint8_t>(*band), static_cast<uint8_t>(args.channel),
                static_cast<uint8_t>(args.power), static_cast<uint32_t>(args.timeout))) {
            return kExitFailure;
        }
        if (interrupted()) {
            // The board starts the test at its next restart: without the soft reset it never
            // does, and it goes on speaking CPC.
            if (!link->disconnect()) return kExitFailure;
            finallizeStepStatus("Close port", "OK");
            return modem ? 0 : signalStatus();
        }
        open_thread.softReset();
        test_start = Clock::now();
        if (!modem && interrupted()) return leaveBoardInTest(test_start, args.timeout);
        const bool waited = pause(0.5);
        if (!link->disconnect(0)) return kExitFailure;
        if (!modem && !waited) return leaveBoardInTest(test_start, args.timeout);
        finallizeStepStatus("Close port", "OK");
    }

    // The board now runs the test; the same line carries the Serial API.
    sapi::SerialAPICommand api(args.device, args.baudrate);
    if (!modem && interrupted()) return leaveBoardInTest(test_start, args.timeout);
    if (!api.port().Open()) {
        log::critical("Unable to connect to device");
        return kExitFailure;
    }
    finallizeStepStatus("Openning port", "OK");

    if (!modem) {
        if (!pause(static_cast<double>(args.timeout) / 1000 + 0.5)) {
            return leaveBoardInTest(test_start, args.timeout);
        }
    } else {
        // Every wait of the stage ends within a slice once a signal came.
        api.setInterruptCheck(interrupted);
        if (const auto status = runModemTest(api, args.channel)) return *status;
        endModemTest(api, test_start);
    }
    api.port().Close();
    finallizeStepStatus("Close port", "OK");
    return 0;
}

}  // namespace ulx::app
