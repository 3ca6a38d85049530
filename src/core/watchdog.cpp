/*
 * Detects stalled threads by comparing counts: a look raises a shared count, a beat copies the
 * current count into its Heartbeat, and one left behind fails the next look. The Pinger's thread
 * takes the looks and notifies the service manager only after a good one.
 */
#include "core/watchdog.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

#include "core/service_manager.h"

namespace nodra::watchdog {

Heartbeats& Heartbeats::process() {
    static Heartbeats set;
    return set;
}

bool Heartbeats::look() {
    const std::lock_guard lock(mutex_);
    // fetch_add returns the count before this look: at 5, a heartbeat whose last_ is 5 passes, and
    // the next look then needs 6.
    const std::uint64_t previous = look_.fetch_add(1);
    const bool all_beating =
        std::all_of(beats_.begin(), beats_.end(), [previous](const Heartbeat* b) { return b->last_ >= previous; });
    // Asked after the count has risen, so even a beat made inside ask_ counts for the next look.
    // mutex_ is still held, so ask_ must not create or destroy a Heartbeat of this set.
    for (Heartbeat* b : beats_) {
        if (b->ask_) b->ask_();
    }
    return all_beating;
}

void Heartbeats::join(Heartbeat* beat) {
    const std::lock_guard lock(mutex_);
    beats_.push_back(beat);
}

void Heartbeats::leave(Heartbeat* beat) {
    const std::lock_guard lock(mutex_);
    std::erase(beats_, beat);
}

Heartbeat::Heartbeat(std::function<void()> ask, Heartbeats& set)
    : set_(set), ask_(std::move(ask)), last_(set.look_.load()) {
    // Joins last, since a look on another thread may read ask_ and last_ at once.
    set_.join(this);
}

Heartbeat::~Heartbeat() { set_.leave(this); }

void Heartbeat::beat() { last_ = set_.look_.load(); }

Pinger::Pinger() {
    std::uint64_t period_us = 0;
    if (sd_watchdog_enabled(0, &period_us) <= 0 || period_us == 0) return;
    const auto every = std::chrono::microseconds(period_us) / 4;
    thread_ = std::jthread([this, every](const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Woken early only by the stop the pinger's end asks for.
            wake_.wait_for(lock, stop, every, [] { return false; });
            if (stop.stop_requested()) return;
            if (Heartbeats::process().look()) service_manager::notify("WATCHDOG=1");
        }
    });
}

}  // namespace nodra::watchdog
