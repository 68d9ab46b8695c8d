// The simulated board's co-processors behind CPC endpoints 5 (EZSP NCP) and 12 (Spinel RCP).
// The CPC secondary hands each endpoint payload over in clear and sends back what comes out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;
// Settings from the simulator's command line: every "--set key=value".
using Settings = std::map<std::string, std::string>;

enum class BoardAction {
    None,
    Reboot,   // the board restarts after the reply has gone out (image installed, soft reset)
    Vanish,   // the board restarts and never answers again
    SetBaud,  // the board switches its UART to `baud` after the reply has gone out
};

struct CoprocessorReply {
    std::vector<Bytes> frames;  // endpoint payloads to send back, in order (usually one)
    BoardAction action = BoardAction::None;
    uint32_t baud = 0;
};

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
    // Short description of the settings this module understands, for --help.
    static std::string help();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sim
