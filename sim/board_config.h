// The simulated board's co-processor settings, read from the simulator's "--set key=value"
// options. Keys this module does not own are left alone; a bad value for one of its keys is
// refused with std::invalid_argument naming the key.
#pragma once

#include <cstdint>
#include <string>

#include "board_record.h"
#include "board_state.h"
#include "coprocessor.h"
#include "ncp.h"
#include "rcp.h"

namespace sim {

struct BoardConfig {
    BoardProfile board;
    uint32_t flash_size = 0x180000;
    FlashConfig flash;
    NcpConfig ncp;
    RcpConfig rcp;
    InstallConfig install;
    UartConfig uart;
    RailConfig rail;
    SapiConfig sapi;
};

BoardConfig parseBoardConfig(const Settings& settings);
std::string boardConfigHelp();

}  // namespace sim
