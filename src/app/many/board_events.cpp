/*
 * Folds a child run's output, one line at a time, into a BoardStatus record. applyEventLine parses
 * a line as JSON, picks a branch by its event name and updates the fields that event concerns; a
 * line that is no event object goes to the record's bounded text. Some events are read against
 * what earlier ones left, such as the progress baseline and the old version, so lines must be
 * applied in the order they were written.
 */
#include "app/many/board_events.h"

#include "base/crypto.h"
#include "console/event_names.h"

namespace ulx::app {
namespace {

using json = nlohmann::ordered_json;

constexpr size_t kMaxOther = 1 << 20;  // info's report object, when it comes as one object

std::string textOf(const json& event, const char* key) {
    const auto it = event.find(key);
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A negative, fractional or non-numeric value counts as 0, as does a missing one.
uint64_t countOf(const json& event, const char* key) {
    const auto it = event.find(key);
    return it != event.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace

double BoardProgress::rate() const {
    const double span = now_s - started_s;
    // Too short a span would give a wild rate, and a count below the baseline would wrap around in
    // the unsigned subtraction. From 1000 to 5000 in 2 s the rate is 2000.
    if (span <= 0.2 || done < started_done) return 0;
    return static_cast<double>(done - started_done) / span;
}

BoardStatus::~BoardStatus() { crypto::cleanse(new_key); }

EventKind applyEventLine(BoardStatus& board, const std::string& line, double now_s, json* out) {
    json event = json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("event") ||
        !event["event"].is_string()) {
        // The strict comparison leaves room for the newline; a line that does not fit is dropped
        // whole.
        if (board.other.size() + line.size() < kMaxOther) board.other += line + "\n";
        return EventKind::None;
    }
    using output::Event;
    const std::optional<Event> kind = output::eventNamed(event["event"].get<std::string>());
    // An unknown event name leaves kind empty, which matches no branch below, so the line counts
    // as Other.
    EventKind result = EventKind::Other;
    if (kind == Event::Step) {
        board.step = textOf(event, "step");
        board.outcome = textOf(event, "outcome");
        board.progress.reset();
        result = EventKind::Step;
    } else if (kind == Event::Progress) {
        const std::string step = textOf(event, "step");
        if (!board.progress || board.progress->step != step) {
            board.progress = BoardProgress{};
            board.progress->step = step;
            board.progress->started_s = now_s;
            board.progress->started_done = countOf(event, "done");
        }
        board.progress->done = countOf(event, "done");
        board.progress->total = countOf(event, "total");
        board.progress->now_s = now_s;
        board.step = step;
        board.outcome.clear();
        result = EventKind::Progress;
    } else if (kind == Event::BindingKey) {
        crypto::cleanse(board.new_key);
        board.new_key = textOf(event, "key");
        if (event.contains("key") && event["key"].is_string()) {
            // The parsed event holds a second copy of the key; it is wiped before the event can be
            // handed to the caller.
            crypto::cleanse(event["key"].get_ref<std::string&>());
        }
        result = EventKind::BindingKey;
    } else if (kind == Event::Version) {
        std::string text = textOf(event, "text");
        if (text.empty() && event.contains("value") && event["value"].is_number_unsigned()) {
            text = std::to_string(event["value"].get<uint64_t>());
        }
        // "old" before the flash write, "new" after the restart; in that order otherwise.
        const std::string which = textOf(event, "which");
        // Without a usable "which", the first text goes to old_version and, once that is
        // non-empty, the next goes to new_version.
        const bool is_new = which == "new" || (which != "old" && !board.old_version.empty());
        (is_new ? board.new_version : board.old_version) = text;
        result = EventKind::Version;
    } else if (kind == Event::Report) {
        if (event.contains("report")) board.report = event["report"];
        result = EventKind::Report;
    } else if (kind == Event::Radio) {
        result = EventKind::Radio;
    } else if (kind == Event::Result) {
        const auto status = event.find("status");
        board.result_status =
            status != event.end() && status->is_number_integer() ? status->get<int>() : 255;
        const auto seconds = event.find("seconds");
        if (seconds != event.end() && seconds->is_number()) board.seconds = seconds->get<double>();
        board.error = textOf(event, "error");
        board.progress.reset();
        result = EventKind::Result;
    }
    if (out) *out = std::move(event);
    return result;
}

std::string eventFieldsText(const json& event) {
    std::string text;
    for (const auto& [key, value] : event.items()) {
        if (key == "device" || key == "event") continue;
        if (!text.empty()) text += ", ";
        // Strings go in without JSON quotes, other values as JSON text: a name "x" and a count 3
        // give "name: x, count: 3".
        text += key + ": " + (value.is_string() ? value.get<std::string>() : value.dump());
    }
    return text;
}

}  // namespace ulx::app
