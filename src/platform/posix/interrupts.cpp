#include "platform/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/stop_request.h"

namespace ulx {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_earlier[3];

// Two buffers, so that the handler never reads one being written: the text is written into the
// one not in use, then published.
struct LastWords {
    char text[1024];
    size_t size;
};
LastWords g_words[2];
std::atomic<int> g_current{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

void onSignal(int sig) {
    if (!stopRequested()) {
        requestStop(sig);
        return;
    }
    const int i = g_current.load();
    if (i >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, g_words[i].text, g_words[i].size);
    }
    // The handler in force before takes the signal, once this one has returned.
    for (size_t k = 0; k < std::size(kSignals); ++k) {
        if (kSignals[k] == sig) ::sigaction(sig, &g_earlier[k], nullptr);
    }
    ::raise(sig);
}

}  // namespace

StopOnSignal::StopOnSignal() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (const int sig : kSignals) sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART;
    for (size_t k = 0; k < std::size(kSignals); ++k) ::sigaction(kSignals[k], &sa, &g_earlier[k]);
}

StopOnSignal::~StopOnSignal() {
    for (size_t k = 0; k < std::size(kSignals); ++k) ::sigaction(kSignals[k], &g_earlier[k], nullptr);
}

void StopOnSignal::setLastWords(const std::string& text) {
    if (text.empty()) {
        g_current.store(-1);
        return;
    }
    const int next = g_current.load() == 0 ? 1 : 0;
    LastWords& w = g_words[next];
    w.size = std::min(text.size(), sizeof w.text - 1);
    std::memcpy(w.text, text.data(), w.size);
    w.text[w.size++] = '\n';
    g_current.store(next);
}

}  // namespace ulx
