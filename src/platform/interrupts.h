// The one way this program hears that it is asked to stop: Ctrl+C (SIGINT), SIGTERM and, for
// some runs, a terminal that went away (SIGHUP). A stop signal is named by its number, only to
// be passed on to child runs or turned into an exit status.
//
// Outside a StopCatcher a stop signal ends the process as it always would, after the last
// words set by endProcessOnStop. While a StopCatcher lives, stop signals end nothing: they are
// caught, and the run looks at them in its own time.
#pragma once

#include <string>
#include <vector>

namespace ulx::platform {

// What the process does on a stop signal outside a catcher: last_words (which may only write
// with writeAll and read atomics, as in a signal handler), then the signal's usual course.
// Covers SIGINT, SIGTERM and SIGHUP.
void endProcessOnStop(void (*last_words)());
// The stop signal the last words are said for (0 outside them); may be read in them.
int stoppingSignal();

// The exit status of a run a stop signal ended, as the shell shows a process the signal ended
// (130 for Ctrl+C, 143 for SIGTERM).
int stopStatus(int signal);

// SIGKILL's number: what a run sends to child runs that must end now.
int killSignal();

// SIGINT's and SIGTERM's numbers, for a loop that waits for them itself (ulx_bridge's).
int interruptSignal();
int terminateSignal();

// A write to a pipe or socket whose reader went away fails with an error instead of ending the
// process.
void ignoreBrokenPipes();

class StopCatcher {
  public:
    enum class Stops {
        InterruptAndTerminate,  // SIGINT, SIGTERM
        AndHangUp,              // SIGINT, SIGTERM, SIGHUP
    };
    // Catches the stops from now on, none caught yet. With wake_on_child_end, the end of a
    // child process also makes the wake descriptor readable (it is not a stop).
    explicit StopCatcher(Stops stops, bool wake_on_child_end = false);
    // The stops take the course they had before.
    ~StopCatcher();
    StopCatcher(const StopCatcher&) = delete;
    StopCatcher& operator=(const StopCatcher&) = delete;

    // False when the catcher could not be set up (no descriptor for the wake); why says why.
    bool ready(std::string* why = nullptr) const;

    // The last stop caught so far, 0 while none was. Any thread.
    static int caught();

    // While a run must finish something before it ends (a board to bring back), the first stop
    // is caught and a second one ends the process as outside a catcher, after `words` (which
    // may only write with writeAll and read atomics). nullptr: every stop is caught.
    static void letSecondStopThrough(void (*words)());

    // Readable once a stop (or a child's end) came: for a wait on descriptors.
    int wakeDescriptor() const { return wake_read_; }
    // The stops caught since the last call, in order; child ends are passed over.
    std::vector<int> take();

  private:
    int wake_read_ = -1;
    int error_ = 0;
    bool child_ = false;
    Stops stops_;
};

}  // namespace ulx::platform
