#include "core/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace nodra {

namespace {

// Sent by the process to its own watcher alone, to end it; past the two
// real-time signals the C library keeps for itself.
int wake_signal() { return SIGRTMIN + 4; }

// The stop signals and the watcher's own.
sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, wake_signal()}) sigaddset(&set, signal);
    return set;
}

[[noreturn]] void end_by(int signal) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    // Raised at this thread, with the signal unblocked here: its default
    // action ends the whole process before raise() returns.
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);  // not reached
}

// Returns when woken by the process; ends the process itself otherwise.
void watch(std::atomic<int>& received, const std::function<void()>& start_stop,
           std::chrono::milliseconds drain_limit) {
    const sigset_t set = stop_signal_set();
    int first = 0;
    sigwait(&set, &first);
    if (first == wake_signal()) return;
    received = first;
    start_stop();
    const auto deadline = std::chrono::steady_clock::now() + drain_limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) end_by(first);
        const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
        const int second = sigtimedwait(&set, nullptr, &wait);
        if (second == wake_signal()) return;
        if (second > 0) end_by(second);
        if (errno == EAGAIN) end_by(first);
    }
}

}  // namespace

void StopSignals::block() {
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void()> start_stop, std::chrono::milliseconds drain_limit)
    : received_(std::make_shared<std::atomic<int>>(0)) {
    block();
    watcher_ = std::thread([received = received_, start_stop = std::move(start_stop), drain_limit] {
        watch(*received, start_stop, drain_limit);
    });
}

StopSignals::~StopSignals() { stop_watching(); }

void StopSignals::stop_watching() {
    if (!watcher_.joinable()) return;
    pthread_kill(watcher_.native_handle(), wake_signal());
    watcher_.join();
}

void StopSignals::end_by_received_signal() {
    stop_watching();
    if (const int signal = *received_) end_by(signal);
}

}  // namespace nodra
