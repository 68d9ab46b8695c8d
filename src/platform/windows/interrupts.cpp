// Stops on Windows are console control events, delivered on a thread of their own: Ctrl+C and
// Ctrl+Break (how the many-board runner passes a stop on to its boards) are SIGINT, the
// console's window closing is SIGHUP, log-off and shut-down SIGTERM. Under Wine a SIGINT sent to
// the program arrives as Ctrl+C.
#include "platform/interrupts.h"

#include <windows.h>

#include <atomic>

#include "platform/files.h"
#include "platform/windows/win_text.h"

namespace ulx::platform {
namespace {

// The numbers the Linux build uses, so that exit statuses and the runner's logic are alike.
constexpr int kHangUp = 1;
constexpr int kInterrupt = 2;
constexpr int kKill = 9;
constexpr int kTerminate = 15;

int signalOf(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            return kInterrupt;
        case CTRL_CLOSE_EVENT:
            return kHangUp;
        default:
            return kTerminate;  // log-off, shut-down
    }
}

void (*g_last_words)() = nullptr;

std::atomic<int> g_caught{0};
std::atomic<HANDLE> g_wake_write{nullptr};
std::atomic<bool> g_hang_up{false};

std::atomic<int> g_stopping{0};
std::atomic<void (*)()> g_second_words{nullptr};

BOOL WINAPI endOnStop(DWORD event) {
    g_stopping.store(signalOf(event));
    if (g_last_words) g_last_words();
    // As a shell shows a process ended by the signal.
    ExitProcess(static_cast<UINT>(stopStatus(signalOf(event))));
}

BOOL WINAPI catchStop(DWORD event) {
    const int sig = signalOf(event);
    if (sig == kHangUp && !g_hang_up.load()) return FALSE;  // the handler below takes it
    if (g_caught.load() != 0) {
        if (void (*words)() = g_second_words.load()) {
            words();
            return endOnStop(event);
        }
    }
    g_caught.store(sig);
    if (const HANDLE h = g_wake_write.load()) {
        const char byte = static_cast<char>(sig);
        DWORD n = 0;
        WriteFile(h, &byte, 1, &n, nullptr);
    }
    // The console ends the process once a close, log-off or shut-down handler returns; the run
    // gets the few seconds Windows allows to end in its own way.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(4000);
    return TRUE;
}

}  // namespace

void endProcessOnStop(void (*last_words)()) {
    g_last_words = last_words;
    SetConsoleCtrlHandler(endOnStop, TRUE);
}

int stoppingSignal() { return g_stopping.load(); }

int stopStatus(int signal) { return 128 + signal; }

int killSignal() { return kKill; }

int interruptSignal() { return kInterrupt; }

int terminateSignal() { return kTerminate; }

// Windows has no SIGPIPE: a write to a pipe whose reader went away fails by itself.
void ignoreBrokenPipes() {}

StopCatcher::StopCatcher(Stops stops, bool wake_on_child_end)
    : child_(wake_on_child_end), stops_(stops) {
    g_caught.store(0);
    g_hang_up.store(stops == Stops::AndHangUp);
    // A child's end wakes nobody here: its pipes close when it ends, and that wakes the wait.
    HANDLE read_end = nullptr, write_end = nullptr;
    if (CreatePipe(&read_end, &write_end, nullptr, 0)) {
        wake_read_ = win::descriptorFor(read_end, 0);
        g_wake_write.store(write_end);
    } else {
        error_ = static_cast<int>(GetLastError());
    }
    SetConsoleCtrlHandler(catchStop, TRUE);
}

StopCatcher::~StopCatcher() {
    SetConsoleCtrlHandler(catchStop, FALSE);
    if (const HANDLE h = g_wake_write.exchange(nullptr)) CloseHandle(h);
    closeDescriptor(wake_read_);
}

bool StopCatcher::ready(std::string* why) const {
    if (wake_read_ >= 0) return true;
    if (why) *why = "cannot watch for stops: " + win::errorText(static_cast<DWORD>(error_));
    return false;
}

int StopCatcher::caught() { return g_caught.load(); }

void StopCatcher::letSecondStopThrough(void (*words)()) { g_second_words.store(words); }

std::vector<int> StopCatcher::take() {
    std::vector<int> stops;
    std::string bytes;
    while (readSome(wake_read_, bytes) == ReadOutcome::Data) {
    }
    for (const char b : bytes) {
        if (b != 0) stops.push_back(static_cast<unsigned char>(b));
    }
    return stops;
}

}  // namespace ulx::platform
