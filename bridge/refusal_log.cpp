/*
 * Limits log lines per refusal reason: admit() lets a record through or only counts it, flush()
 * turns the counts of ended windows into summary lines, and nextFlush() gives the time when that
 * is next due. They share windows_, with one entry per reason. A window opens at a reason's first
 * refusal, not on a fixed clock grid.
 */
#include "refusal_log.h"

#include <algorithm>

namespace ulx::bridge {

bool RefusalLog::admit(const std::string& reason, int level, const std::string& source,
                       Clock::time_point now) {
    auto it = windows_.find(reason);
    // A window that has ended starts again (what it left out is told by flush(), called first).
    if (it == windows_.end() || now - it->second.start >= limits_.window)
        it = windows_.insert_or_assign(reason, Window{now, level, 0, 0, 0, {}}).first;
    Window& w = it->second;
    if (w.written < limits_.per_window) {
        ++w.written;
        return true;
    }
    ++w.left_out;
    const auto s = w.by_source.find(source);
    if (s != w.by_source.end()) {
        ++s->second;
    } else if (w.by_source.size() < limits_.sources) {
        w.by_source.emplace(source, 1);
    } else {
        // Counts refusals, not distinct sources: one unlisted source refused twice adds 2, so
        // summary() can only say "more than".
        ++w.uncounted_sources;
    }
    return false;
}

std::string RefusalLog::summary(const std::string& reason, const Window& w) const {
    std::string from;
    const auto busiest =
        std::max_element(w.by_source.begin(), w.by_source.end(), [](const auto& a, const auto& b) {
            // Ties named by the first name, so that the line does not depend on hashing.
            return a.second < b.second || (a.second == b.second && a.first > b.first);
        });
    if (w.by_source.size() == 1 && w.uncounted_sources == 0) {
        from = " from " + busiest->first;
    } else if (busiest != w.by_source.end()) {
        // With a limit of 2 sources and refusals a, a, b, c this gives "from more than 2 sources
        // (2 from a)".
        const std::string sources = w.uncounted_sources > 0
                                        ? "more than " + std::to_string(w.by_source.size())
                                        : std::to_string(w.by_source.size());
        from = " from " + sources + " sources (" + std::to_string(busiest->second) + " from " +
               busiest->first + ")";
    }
    return "... " + std::to_string(w.left_out) + " more refused connections (" + reason + ")" +
           from + " in the last " + std::to_string(limits_.window.count()) + " s";
}

std::vector<RefusalLog::Summary> RefusalLog::flush(Clock::time_point now) {
    std::vector<Summary> lines;
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (now - it->second.start < limits_.window) {
            ++it;
            continue;
        }
        // The summary must be built before the erase below destroys the window.
        if (it->second.left_out > 0)
            lines.push_back({it->second.level, summary(it->first, it->second)});
        it = windows_.erase(it);
    }
    return lines;
}

RefusalLog::Clock::time_point RefusalLog::nextFlush() const {
    auto next = Clock::time_point::max();
    // Windows with nothing left out need no wake-up; a later flush() drops them silently.
    for (const auto& [reason, w] : windows_)
        if (w.left_out > 0) next = std::min(next, w.start + limits_.window);
    return next;
}

}  // namespace ulx::bridge
