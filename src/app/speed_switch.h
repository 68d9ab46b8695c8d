// Moving the board's serial line to another speed, as `uart` does it: the Zigbee NCP is asked
// for the speed, restarted so that the speed takes effect, and the link is brought up again at
// that speed, which proves it. `uart` and the image commands' --transfer-speed both go through
// here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "app/board_link.h"
#include "cpc/cpc.h"

namespace ulx::app {

enum class SpeedChange {
    Proven,     // the board answers at the new speed: `link` is the link at that speed
    Refused,    // the board refused the speed: `link` is the old link, still up
    NoNcp,      // the NCP did not take the EZSP handshake; nothing was asked: the old link
    NotProven,  // the board took the speed and restarted, but no link came up at it: no link
};

struct SpeedChangeResult {
    SpeedChange outcome;
    std::unique_ptr<cpc::CpcClass> link;
};

// Asks the board on `link` for `speed`, restarts the NCP so that it takes the speed, closes
// the link and calls `reconnect` for a link at the new speed: one that comes up proves it
// (over ASH, with the EZSP version at it as well).
struct BoardSpeedChange {
    SpeedChange outcome;
    std::unique_ptr<BoardLink> link;
};
using BoardReconnect = std::function<std::unique_ptr<BoardLink>()>;
BoardSpeedChange changeBoardSpeed(std::unique_ptr<BoardLink> link, uint32_t speed,
                                  const BoardReconnect& reconnect);
// The same on a CPC link.
using Reconnect = std::function<std::unique_ptr<cpc::CpcClass>()>;
SpeedChangeResult changeBoardSpeed(std::unique_ptr<cpc::CpcClass> link, uint32_t speed,
                                   const Reconnect& reconnect);

}  // namespace ulx::app
