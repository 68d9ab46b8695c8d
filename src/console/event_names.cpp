#include "console/event_names.h"

namespace ulx::output {
namespace {

constexpr std::pair<Event, const char*> kNames[] = {
    {Event::Step, "step"},       {Event::Progress, "progress"}, {Event::BindingKey, "binding_key"},
    {Event::Version, "version"}, {Event::Report, "report"},     {Event::Radio, "radio"},
    {Event::Result, "result"},   {Event::Summary, "summary"},
};

}  // namespace

const char* eventName(Event event) {
    for (const auto& [e, name] : kNames) {
        if (e == event) return name;
    }
    return "";
}

std::optional<Event> eventNamed(std::string_view name) {
    for (const auto& [e, text] : kNames) {
        if (name == text) return e;
    }
    return std::nullopt;
}

}  // namespace ulx::output
