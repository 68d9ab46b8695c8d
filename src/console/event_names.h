// The names of the JSON events of a run (output.h lists each with its fields): spelled here
// once, for the writer of the events and for the many-board runner that reads its children's.
#pragma once

#include <optional>
#include <string_view>

namespace ulx::output {

enum class Event { Step, Progress, BindingKey, Version, Report, Radio, Result, Summary };

// "step", "progress", "binding_key", "version", "report", "radio", "result", "summary".
const char* eventName(Event event);

// The event of that name; nothing for a name no event has.
std::optional<Event> eventNamed(std::string_view name);

}  // namespace ulx::output
