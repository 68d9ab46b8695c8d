// The signals that end a run (SIGINT, SIGTERM, SIGHUP), held off while the board is somewhere
// the run must bring it back from before it ends. While a StopOnSignal exists, the first such
// signal only asks the run to stop (base/stop_request.h); a second one ends the run as the
// signal always would, after writing the last words (one line naming where the board was left)
// to standard error.
#pragma once

#include <string>

namespace ulx {

class StopOnSignal {
  public:
    StopOnSignal();
    // The earlier handlers come back; a stop request already made stays.
    ~StopOnSignal();
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

    // What a second signal writes before the run ends (a line end is added); empty: nothing.
    static void setLastWords(const std::string& text);
};

}  // namespace ulx
