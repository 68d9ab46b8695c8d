// Access to a bridge for this run: the token a bridged device's connections present and the
// certificates a wss:// bridge must be signed by, from the command line or the environment.
#pragma once

#include "app/cli.h"

namespace ulx::app {

// Reads the token file (--bridge-token-file, else $ULX_BRIDGE_TOKEN_FILE) and the certificate
// file (--bridge-ca, else $ULX_BRIDGE_CA) when the run reaches a bridge, and hands them to the
// bridge client. False, after one line on standard error, when either cannot be used.
bool prepareBridgeAccess(const Args& args);

}  // namespace ulx::app
