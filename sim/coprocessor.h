// The simulated board's co-processors behind CPC endpoints 5 (EZSP NCP) and 12 (Spinel RCP).
// The CPC secondary hands each endpoint payload over in clear and sends back what comes out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace sim {

// The little-endian 32-bit number a request's data starts with (missing bytes count as zero).
inline uint32_t le32(const std::vector<uint8_t>& data) {
    return static_cast<uint32_t>(ulx::ulx_costruct_int(data, 4));
}

using Bytes = std::vector<uint8_t>;
// Settings from the simulator's command line: every "--set key=value".
using Settings = std::map<std::string, std::string>;

enum class BoardAction {
    None,
    Reboot,    // the board restarts after the reply has gone out (image installed, soft reset)
    Vanish,    // the board restarts and never answers again
    SetBaud,   // the board switches its UART to `baud` after the reply has gone out
    RailTest,  // the board restarts into the radio test `rail`
};

// A RAIL radio test the board was asked for; it starts at the next soft reset.
struct RailTest {
    uint8_t mode = 0;  // 1 carrier, 2 PN9, 3 "10" stream, 4 packets, 5 modem
    uint8_t region = 0;
    uint8_t channel = 0;
    uint8_t power = 0;
    uint32_t duration_ms = 0;
};
inline constexpr uint8_t kRailModeModem = 5;

// What the board does once its reply has gone out.
struct BoardNext {
    BoardAction action = BoardAction::None;
    uint32_t baud = 0;  // for SetBaud
    RailTest rail;      // for RailTest
    // Takes over what the board does next from a step that decided it (a soft reset).
    void takeNext(const BoardNext& from) { *this = from; }
};

struct CoprocessorReply : BoardNext {
    std::vector<Bytes> frames;  // endpoint payloads to send back, in order (usually one)
};

struct SapiConfig;
struct RailConfig;

class Coprocessors {
  public:
    explicit Coprocessors(const Settings& settings);
    ~Coprocessors();
    // One EZSP frame received on endpoint 5.
    CoprocessorReply onZigbee(const Bytes& ezsp_frame);
    // One Spinel frame received on endpoint 12 (without the endpoint's length envelope).
    CoprocessorReply onSpinel(const Bytes& spinel_frame);
    // The board has restarted (reset or reboot): volatile state goes, flash stays.
    void onReboot();
    // Settings of the board while it runs a radio test.
    const SapiConfig& sapiConfig() const;
    const RailConfig& railConfig() const;
    // Short description of the settings this module understands, for --help.
    static std::string help();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sim
