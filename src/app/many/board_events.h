// What a many-board run knows of one board, built from the JSON event lines its child run
// writes (the events of console/output.h, by the names of console/event_names.h).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ulx::app {

// A progress event: bytes of a flash write, or seconds of the wait for a restart.
struct BoardProgress {
    std::string step;
    uint64_t done = 0;
    uint64_t total = 0;
    double started_s = 0;  // when this step's first progress event came (run clock)
    uint64_t started_done = 0;
    double now_s = 0;  // when the last one came

    // Units per second since the step's first event; 0 before there is a span to measure.
    double rate() const;
};

struct BoardStatus {
    std::string step;     // the last step line
    std::string outcome;  // its outcome ("OK", "FAILED", ...), empty while it runs
    std::optional<BoardProgress> progress;  // the running step's progress, if it reports any
    std::string old_version;                // text of the first version event
    std::string new_version;                // text of the second
    std::optional<int> result_status;       // from the result event
    double seconds = 0;
    std::string error;              // the run's one-line reason on failure
    std::string new_key;            // from a binding_key event (wiped with the record)
    nlohmann::ordered_json report;  // info: the board's report object
    std::string other;              // output that was no event (bounded)
    ~BoardStatus();
};

enum class EventKind { None, Step, Progress, BindingKey, Version, Report, Radio, Result, Other };

// Reads one line of a child's standard output into the board's record (now_s: run clock).
// Returns which event it was; None for a line that is not a JSON event object.
EventKind applyEventLine(BoardStatus& board, const std::string& line, double now_s,
                         nlohmann::ordered_json* event = nullptr);

// One line of a board's radio notification or report fields for a person, from its event.
std::string eventFieldsText(const nlohmann::ordered_json& event);

}  // namespace ulx::app
