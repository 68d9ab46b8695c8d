// What a person sees of a many-board run: one line per board redrawn in place on a terminal,
// one plain line per step elsewhere, and the summary with the retry command at the end.
#pragma once

#include <string>
#include <vector>

#include "app/many/board_events.h"

namespace ulx::app {

enum class BoardResult { Running, Ok, Failed, Interrupted, NotStarted };

const char* resultText(BoardResult result);

// One board's line of the terminal view, at most `width` columns: device, step, progress bar
// with percent, rate and time left while a step reports progress, outcome.
std::string boardLine(const std::string& device, size_t device_width, const BoardStatus& board,
                      BoardResult result, size_t width);

// A row of the summary.
struct SummaryRow {
    std::string device;
    BoardResult result = BoardResult::Running;
    std::string old_version;
    std::string new_version;
    double seconds = 0;
    std::string error;
};

// The summary table (with the version column for the image commands) and, when some board did
// not succeed, last, the "retry:" line with the given command.
std::string summaryText(const std::vector<SummaryRow>& rows, bool versions,
                        const std::string& retry_command);

// Whole lines of the terminal view on standard output (written through the output sink): the
// cursor goes back over the lines drawn last time and each is drawn anew; text printed between
// redraws goes above the view.
class TerminalView {
  public:
    // Erases the view, writes the text (whole lines) and leaves the view to be drawn again;
    // printErrorAbove writes the text to standard error.
    void printAbove(const std::string& text);
    void printErrorAbove(const std::string& text);
    void draw(const std::vector<std::string>& lines);
    // Erases the view (before the summary); the last drawing stays when keep is set.
    void finish(bool keep);

  private:
    std::string erase() const;
    size_t drawn_ = 0;
};

}  // namespace ulx::app
