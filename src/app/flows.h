// The subcommand handlers of ulx_cpc. Each returns the run's exit status: 0, or 255 for a
// failure it detected.
#pragma once

#include "app/cli.h"

namespace ulx::app {

constexpr int kExitFailure = 255;  // -1 as the shell sees it

int dummyFunc(const Args& args);
int infoFunc(const Args& args);
int updateFunc(const Args& args);
int bootloaderFunc(const Args& args);
int seFunc(const Args& args);
int uartFunc(const Args& args);
int radiotestFunc(const Args& args);
int portsFunc(const Args& args);

}  // namespace ulx::app
