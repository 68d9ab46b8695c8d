// Standard output of a run, written in one place. Two forms, chosen once before a flow starts:
// - text: the console as people read it (status lines, progress bars, reports, the key block),
//   byte for byte as the flows have always printed it;
// - events: JSON lines for programs (a line controller, the many-board runner), one whole
//   object per line, flushed per line, and nothing else on standard output.
// Every event carries the device of the run: {"device": D, "event": E, ...}
//   step         {"step": "Openning port", "outcome": "OK"}      every status line with outcome
//   progress     {"step": S, "done": N, "total": M}               flash write (bytes), reboot
//                                                                 wait (seconds); a few a second
//                [, "bytes_per_second": R][, "seconds_left": T]   once the step has moved: the
//                                                                 byte rate so far and the time
//                                                                 the rest takes at it (for a
//                                                                 wait: its limit's rest)
//   binding_key  {"key": K}                                      a new binding was made
//   version      {"which": "old"|"new", "name": "APP VERSION", "value": V, "text": "0000007B"}
//   report       {"report": {...}}                                the info object
//   radio        {"notification": "packet"|"unknown", ...}        modem stage
//   result       {"status": 0|255, "seconds": S[, "error": "..."]}  last, once
// The many-board runner adds the summary of the run, which names no device:
//   summary      {"ok": N, "failed": M, "failed_devices": [...]}
// The names are spelled once, in event_names.h.
// Process-wide, used from the main thread only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace ulx::output {

// The events form for this run; every event names `device`. Without this call the run
// writes the text form.
void useEvents(const std::string& device);
bool events();

// Plain text of the text form, written as it is (nothing in the events form). textf is
// printf; line adds a line end. flush pushes what was written out to the console.
void write(std::string_view text);
void textf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void line(std::string_view text);
void flush();

// A line of the text form that tells why the run fails ("UART fail"); in the events form it is
// the run's reason unless an earlier failure gave one, or, with `overrides`, whatever came
// before (what to do now matters more than what went wrong first).
void failureLine(const std::string& text, bool overrides = false);
// A reason for the run's failure that is not printed (it went to standard error or the log).
void failureReason(const std::string& text);

// The status-line forms; the helpers of ulx_aux keep the state and call these.
// An open line (no outcome yet): text form only.
void statusOpen(const std::string& text);
// The progress bar of an open line: text form only.
void statusBar(const std::string& text, int bar, int blanks, int percent);
// A complete status line: the text form's line, or a step event. An outcome other than "OK"
// is the run's reason for failing unless `tells_why` is false (a step the run went on past).
void statusDone(const std::string& text, const std::string& outcome, bool tells_why = true);
// A numbered error line ("%2d\t %s"): text form only; in events it is a reason.
void errorLine(const std::string& numbered, const std::string& text);

// How far a step that takes time has come, `done` of `total` units: events only, at most a few
// a second per step (the first and the last always); the text form shows it in its status line.
enum class Unit { Bytes, Seconds };
void progress(const std::string& step, uint64_t done, uint64_t total, Unit unit = Unit::Bytes);

// The two-line key block of a new binding, or a binding_key event.
void bindingKey(const std::string& key);

// A version line of the image commands ("\t\t<name>: \t\t%08llX"); which is "old" or "new".
void version(const std::string& name, const char* which, uint64_t value);

// The info report object: written whole (indented by 2) in the text form, a report event in
// the events form.
void report(const nlohmann::ordered_json& object);

// One JSON value of the text form (the lists of ports and of probe's findings, info's report),
// indented by 2 and on a line of its own; board texts that are not UTF-8 get U+FFFD in place
// of the bad bytes. Nothing in the events form.
void jsonValue(const nlohmann::ordered_json& value);

// Radio notifications of the modem stage: a packet or an unknown frame, then its count.
// The text form prints each as it comes; the events form writes one event on the count.
void radioPacket(unsigned channel_index, int rssi, const Bytes& packet);
void radioUnknown();
void radioCount(bool ok, int count);

// Ends the run's output: in the events form the result event (with the run's reason when
// status is not 0), then a last flush. False when standard output could not be written at
// some point of the run (a full disk, a closed pipe).
bool finish(int status);
// Whether writing standard output has failed so far.
bool failed();

// A line end written at once, past the buffer: ends an open status line when a signal ends the
// run. Safe in a signal handler.
void endLineAtOnce();

// The many-board runner's standard output, in whichever form: the text it shows of its boards
// (or their event lines as they came), written and flushed at once.
void relay(std::string_view text);
// Its own events for a board: the report its run printed as one object, and the result of a
// run that wrote none (seconds to a tenth; the error when status is not 0).
void boardReport(const std::string& device, const nlohmann::ordered_json& report);
void boardResult(const std::string& device, int status, double seconds, const std::string& error);
// The summary event at the end of the run.
void summary(size_t ok, const std::vector<std::string>& failed_devices);

// Back to a fresh process (tests only).
void resetForTests();

}  // namespace ulx::output
