#include "StopSignals.h"

#include <signal.h>

#include <atomic>

namespace {

// Written by the handler, which may run on any thread; a lock-free atomic is
// safe to touch from a signal handler.
std::atomic<int> first_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag must be lock-free");

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

void record_stop_signal(int sig) {
    int none = 0;
    first_stop_signal.compare_exchange_strong(none, sig);
}

}  // namespace

void install_stop_signals() {
    struct sigaction action {};
    action.sa_handler = record_stop_signal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume: a console line or a port write is never
    // cut short by a stop. The loop sees the request once the call returns,
    // and the camera read returns within its timeout.
    action.sa_flags = SA_RESTART;
    for (const int sig : STOP_SIGNALS) {
        struct sigaction previous {};
        // sigaction fails only for signal numbers that cannot be caught.
        sigaction(sig, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
}

bool stop_requested() { return first_stop_signal.load() != 0; }

int stop_signal() { return first_stop_signal.load(); }
