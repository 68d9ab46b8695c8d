// radiotest: starts a RAIL radio test through the OpenThread RCP; in modem mode it then
// speaks the Serial API on the same device, sends one test string over the radio and prints
// every radio packet the board reports until the user interrupts it.
#include <signal.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "app/flows.h"
#include "app/link.h"
#include "common/logging.h"
#include "common/output.h"
#include "common/ulx_aux.h"
#include "common/ulx_sapi.h"
#include "cpc/adapters.h"
#include "open_thread/open_thread.h"
#include "programmer/radio.h"

namespace ulx::app {
namespace {

constexpr uint8_t kRadioNotification = 0x2A;
constexpr uint32_t kRadioSendAddress = 0xABCD00;
// The test string after its leading channel byte.
const Bytes kTestString = {0x0F, 0x0E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0F,
                           0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

volatile std::sig_atomic_t g_interrupted = 0;

void onInterrupt(int) { g_interrupted = 1; }

void sleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Ctrl+C and SIGTERM end the receive loop instead of the process, for as long as it lives.
class InterruptScope {
  public:
    InterruptScope() {
        g_interrupted = 0;
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no restart: a blocked read wakes up
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
    }
    ~InterruptScope() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

  private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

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
        if (g_interrupted) return;
        const sapi::SapiResult frame = api.recvIncomingRequest();
        if (g_interrupted) return;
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

}  // namespace

int radiotestFunc(const Args& args) {
    const auto baudrate = static_cast<uint32_t>(args.baudrate);
    {
        auto link = connect_cpc(
            {args.device, baudrate, args.debug, args.debug_format, args.debug_filename, args.key});
        if (!link) return kExitFailure;
        cpc::OpenTredCpcClass transport(*link);
        // The link is the CpcClass's: the RCP object is used without connecting it.
        open_thread::OpenThreadClass open_thread(transport);
        open_thread.getBoardInfo();
        finallizeStepStatus("Openning port", "OK");

        const auto mode = sapi::railModeCode(args.mode);
        const auto band = ULXProgRadio::getFreqRadiotest2_4Gig(args.freq);
        if (!mode || !band) return kExitFailure;  // the parser admits only known names
        if (!open_thread.radiotest(
                *mode, static_cast<uint8_t>(*band), static_cast<uint8_t>(args.channel),
                static_cast<uint8_t>(args.power), static_cast<uint32_t>(args.timeout))) {
            return kExitFailure;
        }
        open_thread.softReset();
        if (!link->disconnect()) return kExitFailure;
        finallizeStepStatus("Close port", "OK");
    }

    // The board now runs the test; the same line carries the Serial API.
    sapi::SerialAPICommand api(args.device, args.baudrate);
    if (!api.port().Open()) {
        log::critical("Unable to connect to device");
        return kExitFailure;
    }
    finallizeStepStatus("Openning port", "OK");

    if (args.mode != sapi::RAIL_MODE_MODEM_STR) {
        sleepFor(static_cast<double>(args.timeout) / 1000 + 0.5);
    } else {
        sleepFor(0.5);
        Bytes data = intToBytearrayMsbLsb(kRadioSendAddress, 3);
        Bytes text{static_cast<uint8_t>(args.channel)};
        text.insert(text.end(), kTestString.begin(), kTestString.end());
        appendInt(data, text.size(), 2, true);
        data.insert(data.end(), text.begin(), text.end());
        const sapi::SapiResult sent =
            api.sendCommandUnSz(sapi::FUNC_ID_NVM_EXT_WRITE_LONG_BUFFER, data);
        if (sent.empty() || sent[0] != sapi::RECV_OK) {
            log::critical("Failed to send string over radio");
            return kExitFailure;
        }
        bool port_failed = false;
        {
            InterruptScope scope;
            api.setInterruptCheck([] { return g_interrupted != 0; });
            // A port that fails inside the loop ends it (the port has logged why).
            api.setPortExcPolicy(true);
            try {
                receiveNotifications(api);
            } catch (const ULXIOException&) {
                port_failed = true;
            }
            api.setPortExcPolicy(false);
            api.setInterruptCheck(nullptr);
        }
        if (port_failed) {
            // The device went away under the test: there is no board left to reset, and the
            // run did not end as the user asked. Fail it instead of closing as if all went well.
            api.port().Close(true);
            return kExitFailure;
        }
        api.sendCommandUnSz(sapi::FUNC_ID_SERIAL_API_SOFT_RESET, {});
        sleepFor(0.5);
    }
    api.port().Close();
    finallizeStepStatus("Close port", "OK");
    return 0;
}

}  // namespace ulx::app
