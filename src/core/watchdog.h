#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The service manager's watchdog: it is told the service is alive only while
// every thread that must keep turning (each event loop, the plate outbox's)
// has shown so since the last look, so that one stuck in a call stops the
// pings and the service is ended and started again.
namespace nodra::watchdog {

class Heartbeat;

// The heartbeats one watchdog looks at; the process has one set (process()),
// which every Heartbeat joins unless given another.
class Heartbeats {
public:
    static Heartbeats& process();

    // One look: true when every heartbeat has beaten since the look before
    // (or since it was made, when later); then each is asked to beat again
    // before the next look.
    bool look();

private:
    friend class Heartbeat;
    void join(Heartbeat* beat);
    void leave(Heartbeat* beat);

    std::mutex mutex_;
    std::vector<Heartbeat*> beats_;
    std::atomic<std::uint64_t> look_{0};  // how many looks have been taken
};

// What a thread that must keep turning holds for as long as it turns. The
// thread beats by itself, or `ask`, when given, has it beat soon: it runs at
// each look, on the watchdog's thread, and must not block (an event loop's
// posts a beat to the loop).
class Heartbeat {
public:
    explicit Heartbeat(std::function<void()> ask = {}, Heartbeats& set = Heartbeats::process());
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // Callable from any thread.
    void beat();

private:
    friend class Heartbeats;
    Heartbeats& set_;
    std::function<void()> ask_;
    std::atomic<std::uint64_t> last_;  // the count of looks at the last beat
};

// Pings the service manager's watchdog, when it asked for pings, from a
// thread of its own: a look at the process's heartbeats four times per
// watchdog period, and "WATCHDOG=1" after each look that found all of them
// beating. Does nothing when no watchdog is set. The thread is joined when
// the pinger goes.
class Pinger {
public:
    Pinger();

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace nodra::watchdog
