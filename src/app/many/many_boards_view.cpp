/*
 * Turns board states into text and keeps a block of rows up to date at the bottom of a terminal.
 * The free functions build strings without printing: one row per board for the live view, and the
 * table with its retry line for the end. TerminalView prints and remembers how many rows it drew
 * last. Its erase sequence depends on that count, so each row must take exactly one screen line
 * and nothing else may write to the terminal while the view is up.
 */
#include "app/many/many_boards_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "console/output.h"
#include "console/ulx_aux.h"
#include "platform/files.h"
#include "platform/terminal.h"

namespace ulx::app {
namespace {

constexpr size_t kBarWidth = 20;

// Rounds to whole seconds and shows a negative time as 0:00. Minutes are not split into hours:
// 3725 gives 62:05.
std::string timeText(double seconds) {
    const long s = std::lround(std::max(0.0, seconds));
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string rateText(double bytes_per_s) {
    if (bytes_per_s >= 1000) return fmt::format("{:.1f} kB/s", bytes_per_s / 1000);
    return fmt::format("{:.0f} B/s", bytes_per_s);
}

// Cuts a line to the width in characters (UTF-8 sequences kept whole).
std::string fitWidth(const std::string& text, size_t width) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls
        // before a first byte. "aéb" at width 2 keeps the three bytes of "aé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (++chars > width) return text.substr(0, i);
    }
    return text;
}

// Counts characters as fitWidth() does; text that is already too long is returned uncut.
std::string padRight(const std::string& text, size_t width) {
    size_t chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    return chars >= width ? text : text + std::string(width - chars, ' ');
}

}  // namespace

const char* resultText(BoardResult result) {
    switch (result) {
        case BoardResult::Running:
            return "RUNNING";
        case BoardResult::Ok:
            return "OK";
        case BoardResult::Failed:
            return "FAILED";
        case BoardResult::Interrupted:
            return "INTERRUPTED";
        case BoardResult::NotStarted:
            return "NOT STARTED";
    }
    return "";
}

std::string boardLine(const std::string& device, size_t device_width, const BoardStatus& board,
                      BoardResult result, size_t width) {
    std::string line = padRight(printableText(device), device_width) + "  ";
    const std::string step = printableText(board.step);
    if (result == BoardResult::Running && board.progress && board.progress->total > 0) {
        const BoardProgress& p = *board.progress;
        // The total was checked to be above zero, and the cap keeps the bar within its width when
        // done exceeds the total.
        const double share = std::min(1.0, static_cast<double>(p.done) / p.total);
        // Rounded down, as the percent is: 333 of 1000 gives 6 marks and 33%, and 100% appears
        // only when all is done.
        const size_t filled = static_cast<size_t>(share * kBarWidth);
        line += padRight(step, 24) + " [" + std::string(filled, '#') +
                std::string(kBarWidth - filled, '-') + "] " +
                fmt::format("{:3.0f}%", std::floor(share * 100));
        const double rate = p.rate();
        // Bytes of a flash write show a rate and the time left; seconds of a wait only count.
        if (p.total > 600 && rate > 0) {
            // 40000 of 100000 at 2000 per second leaves 60000 / 2000 = 30 seconds, shown as "0:30
            // left". The inner min keeps the rest from going below zero.
            line += "  " + rateText(rate) + "  " +
                    timeText(static_cast<double>(p.total - std::min(p.done, p.total)) / rate) +
                    " left";
        }
    } else if (result == BoardResult::Running) {
        line += step;
        if (!board.outcome.empty()) line += " " + printableText(board.outcome);
    } else {
        line += resultText(result);
        if (result == BoardResult::Ok && !board.new_version.empty()) {
            line +=
                "  " + printableText(board.old_version) + " -> " + printableText(board.new_version);
        }
        if (result != BoardResult::Ok && !board.error.empty()) {
            line += ": " + printableText(board.error);
        }
    }
    // The cut comes last, so a long error loses its end here; the summary shows it in full.
    return fitWidth(line, width);
}

std::string summaryText(const std::vector<SummaryRow>& rows, bool versions,
                        const std::string& retry_command) {
    // The starting widths are those of the headings DEVICE and VERSION. The 11 used for results
    // fits INTERRUPTED and NOT STARTED, the longest ones.
    size_t device_width = 6;
    size_t version_width = 7;
    for (const auto& r : rows) {
        device_width = std::max(device_width, printableText(r.device).size());
        const std::string v = r.old_version + (r.new_version.empty() ? "" : " -> " + r.new_version);
        version_width = std::max(version_width, v.size());
    }
    std::string text = padRight("DEVICE", device_width) + "  " + padRight("RESULT", 11) + "  ";
    if (versions) text += padRight("VERSION", version_width) + "  ";
    text += "SECONDS\n";
    bool failed = false;
    for (const auto& r : rows) {
        failed = failed || r.result != BoardResult::Ok;
        text += padRight(printableText(r.device), device_width) + "  " +
                padRight(resultText(r.result), 11) + "  ";
        if (versions) {
            const std::string v =
                r.old_version + (r.new_version.empty() ? "" : " -> " + r.new_version);
            text += padRight(printableText(v), version_width) + "  ";
        }
        // Seven wide to stand under SECONDS: 12.34 becomes "   12.3".
        text += fmt::format("{:7.1f}", r.seconds);
        if (!r.error.empty() && r.result != BoardResult::Ok) {
            text += "  " + printableText(r.error);
        }
        text += "\n";
    }
    if (failed && !retry_command.empty()) text += "retry: " + retry_command + "\n";
    return text;
}

std::string TerminalView::erase() const {
    // Needed beyond saving output: terminals take a move up by 0 as a move by 1, which would erase
    // a line above the view.
    if (drawn_ == 0) return "";
    // Up to the first line of the view, and everything below goes.
    return fmt::format("\r\x1b[{}A\x1b[J", drawn_);
}

void TerminalView::printAbove(const std::string& text) {
    output::relay(erase() + text);
    // The rows are gone from the screen, so the next draw() must not move up over the text just
    // written.
    drawn_ = 0;
}

void TerminalView::printErrorAbove(const std::string& text) {
    // The erase has to come before the error text, or it would wipe that text when both streams
    // share the terminal.
    output::relay(erase());
    platform::writeAll(platform::descriptorOf(platform::Stream::Err), text);
    drawn_ = 0;
}

void TerminalView::draw(const std::vector<std::string>& lines) {
    std::string text = erase();
    // Each row ends with a newline, which leaves the cursor on the line below the view, where
    // erase() expects it.
    for (const auto& line : lines) text += line + "\x1b[K\n";
    output::relay(text);
    drawn_ = lines.size();
}

void TerminalView::finish(bool keep) {
    if (!keep) output::relay(erase());
    // Forgetting the rows is what keeps them: later output then goes below.
    drawn_ = 0;
}

}  // namespace ulx::app
