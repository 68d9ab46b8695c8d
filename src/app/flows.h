// The subcommand handlers of ulx_cpc. Each returns the run's exit status: 0, or 255 for a
// failure it detected.
#pragma once

#include "app/cli.h"
#include "serial_api/ulx_sapi.h"

namespace ulx::app {

constexpr int kExitFailure = 255;  // -1 as the shell sees it

int dummyFunc(const Args& args);
int infoFunc(const Args& args);
// info over ASH or HDLC-lite: the one co-processor's section between the port's lines.
int infoDirectFunc(const Args& args);
int updateFunc(const Args& args);
int bootloaderFunc(const Args& args);
int seFunc(const Args& args);
int uartFunc(const Args& args);
int radiotestFunc(const Args& args);
int portsFunc(const Args& args);
int probeFunc(const Args& args);

// Prints one radio notification of the modem stage (a result list of recvIncomingRequest);
// true for a radio packet.
bool RailTestFuncPrintNotification(const sapi::SapiResult& frame);

}  // namespace ulx::app
