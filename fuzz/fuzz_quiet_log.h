// The decoders log what they reject, at critical level too; a fuzz run keeps those records out
// of its own output.
#pragma once

#include "console/logging.h"

namespace ulx::fuzz {

// Sends the log to /dev/null, once per process.
inline void quietLog() {
    static const bool configured =
        ulx::log::configure(ulx::log::Level::CRITICAL, "%(message)s", "/dev/null");
    (void)configured;
}

}  // namespace ulx::fuzz
