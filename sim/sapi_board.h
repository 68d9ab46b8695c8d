// The board during a RAIL modem test: instead of CPC it speaks the Z-Wave Serial API on the
// same line. It takes the host's request to send a test string over the radio, then reports
// radio packets (command 42 frames) at a steady rate, now and then another command, until the
// host's Serial API soft reset brings CPC back. Its frame codec is its own, on purpose.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "coprocessor.h"
#include "cpc_trace.h"

namespace sim {

// What the board sends instead of the ACK of one transmission of the test string.
enum class PreAck {
    Nak,   // NAK: the host sends the request again
    Can,   // CAN, then a frame of the board's own that the host must take first
    Junk,  // a byte that is none of ACK, NAK and CAN
};

struct SapiConfig {
    bool refuse_string = false;   // NAK every transmission of the test string
    std::vector<PreAck> pre_ack;  // answers to the first transmissions instead of ACK
    uint32_t rate_ms = 200;       // time between two reports
    uint32_t other_every = 4;     // every n-th report is another command (0: never)
    uint8_t rssi = 200;           // rssi byte of the radio reports
    uint32_t short_at = 0;        // this report is a radio frame too short to read (0: none)
};

struct RailConfig {
    bool refuse = false;     // refuse every RAIL test request
    uint32_t boot_ms = 100;  // start-up of the board into a test, and back out of it
};

class SapiBoard {
  public:
    using Clock = std::chrono::steady_clock;
    struct Output {
        Bytes bytes;         // to send now
        bool reset = false;  // the host asked for the soft reset: CPC comes back
    };

    SapiBoard(const SapiConfig& config, Trace& trace, uint8_t channel);

    Output onBytes(const uint8_t* data, size_t size, Clock::time_point now);
    // Reports that are due, and a torn frame given up. Reports go out only while the host
    // holds the line.
    Output onTimer(Clock::time_point now, bool host_listening);
    std::optional<Clock::time_point> nextDeadline() const;

  private:
    void handleFrame(const Bytes& frame, Output& out, Clock::time_point now);
    Bytes frame(uint8_t type, uint8_t func, const Bytes& payload) const;
    Bytes report();
    void send(Output& out, const Bytes& bytes, const std::string& what);

    SapiConfig config_;
    Trace& trace_;
    uint8_t channel_;
    Bytes pending_;  // a frame under way from the host
    Clock::time_point last_rx_{};
    size_t skipped_ = 0;
    size_t pre_ack_used_ = 0;
    bool streaming_ = false;
    Clock::time_point next_report_{};
    uint64_t reports_ = 0;
    uint64_t radio_reports_ = 0;
    Bytes packet_;  // what the host asked to send over the radio
};

}  // namespace sim
