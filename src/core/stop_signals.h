#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace nodra {

// SIGTERM, SIGINT and SIGHUP ask the process to stop. The first one starts
// a draining stop; the process then ends by that signal's default action,
// as it would have without the drain, so whoever sent it sees it killed by
// it. A second one, or the drain's time running out, ends it at once.
class StopSignals {
public:
    // Blocks the stop signals in the calling thread, and so in every thread
    // started from it afterwards, so that the watcher alone takes them. Call
    // before any other thread is started.
    static void block();

    // Starts the watcher on a thread of its own. The first stop signal runs
    // `start_stop` on it. A second one ends the process at once by its own
    // default action; so does the first one's once `drain_limit` has passed.
    StopSignals(std::function<void()> start_stop, std::chrono::milliseconds drain_limit);
    // Ends the watcher and waits for it.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Ends the watcher and waits for it, then ends the process by the signal
    // that started the stop, as that signal's default action does; returns
    // when none has come.
    void end_by_received_signal();

private:
    void stop_watching();

    // The signal that started the stop, or 0; shared with the watcher.
    std::shared_ptr<std::atomic<int>> received_;
    std::thread watcher_;
};

}  // namespace nodra
