// What the simulated board is (its profile) and what goes wrong on its line (its faults).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cpc_frame.h"

namespace sim {

struct Profile {
    bool security = true;                         // capability bit 0 and the security endpoint
    bool plaintext_refused = false;               // plain-text binding requests are refused
    bool ecdh_refused = false;                    // X25519 binding requests are refused
    bool session_refused = false;                 // session set-up requests are refused
    std::vector<uint8_t> endpoints{0, 1, 5, 12};  // endpoints the board lists as open
    std::vector<uint8_t> connect_refused;         // endpoints whose connect request fails
    uint8_t protocol_version = 4;
    uint32_t cpc_version[3] = {4, 4, 0};
    std::string app_version = "1.2.0";
    std::optional<uint32_t> capabilities;  // overrides the capability bits
    // Raw property values (GET answers); an empty optional means the property fails.
    std::map<uint32_t, std::optional<Bytes>> properties;
    uint32_t reset_status = 0;  // status in the reset reply (0 = STATUS_OK)
    uint32_t baud = 115200;     // the board's UART speed at power-on
    bool ignore_baud = false;   // take every byte, whatever speed the host set
    // Bytes cross the line no faster than a UART at the host's line speed (10 bits a byte,
    // each direction on its own), and a frame is acted on when its last byte has arrived.
    bool paced = false;
};

// Picks frames the board sends: the n-th frame overall, or the n-th frame on one endpoint,
// counted from 1; with `onwards` that frame and every later one.
struct FrameSelector {
    int endpoint = -1;  // -1: any endpoint
    uint64_t n = 0;
    bool onwards = false;
    bool matches(uint64_t index_all, int endpoint_of_frame, uint64_t index_on_endpoint) const;
};

// "[E/]N[+]" (comma-separated lists allowed by the caller).
std::optional<FrameSelector> parseSelector(const std::string& text);

struct DelayFault {
    FrameSelector which;
    int delay_ms = 0;
};

struct Faults {
    std::vector<FrameSelector> noise;  // noise bytes go out before these frames
    Bytes noise_bytes{0x55, 0xAA, 0x00, 0xFF, 0x7E};
    std::vector<FrameSelector> corrupt_hcs;  // header checksum flipped
    std::vector<FrameSelector> corrupt_fcs;  // frame checksum flipped (frames with an FCS)
    std::vector<FrameSelector> wrong_ack;    // acknowledgement number one less than due
    std::vector<FrameSelector> drop;         // never sent
    std::vector<DelayFault> delay;           // sent late (later frames queue behind)
    bool silent = false;                     // the board never answers
    std::optional<uint64_t> stop_after;      // handle this many received frames, then go mute
    std::optional<uint64_t> exit_after;      // handle this many received frames, then exit
    std::optional<uint64_t> exit_at;         // exit on receiving this frame, unanswered
    bool never_return = false;               // a reboot asked through a co-processor never ends
    std::optional<uint64_t> die_at_restart;  // the n-th restart (any kind) never ends
    int reboot_silence_ms = 1500;            // deafness after a co-processor reboot
    int reset_delay_ms = 20;                 // restart time after a CPC reset
    // Every byte the board sends is garbled while its UART runs faster than this (a line
    // that cannot carry the higher speeds).
    std::optional<uint32_t> garble_above;
    bool reboot_resets_speed = false;  // a co-processor reboot brings the UART back to `baud`
};

}  // namespace sim
