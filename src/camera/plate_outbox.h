#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace nodra::camera {

// The retry window from the value of PLATE_RETRY_FOR: a duration of whole
// numbers with the units s, m and h ("90s", "15m", "24h", "1h30m"). Empty or
// "0" is no window: retries are off. Anything else is an error naming
// PLATE_RETRY_FOR.
std::variant<std::chrono::seconds, Error> parse_retry_window(std::string_view value);

// Plate events that wait for the plate receiver, kept in an SQLite database
// so that they outlive a receiver's outage and the service's own restarts.
//
// An event is kept before its first attempt and removed once a reply arrives
// (any status counts as delivered). One that its first attempt did not
// deliver is retried in the background, oldest first and one at a time, the
// same bytes under the same idempotency key, until it is delivered or older
// than the window; the wait between attempts grows from 1 s to 60 s while the
// receiver stays away and starts again at once after a success. At most
// kMaxWaiting events wait; past that the oldest is dropped.
//
// Every record written makes the camera's request wait for nothing but the
// database's write (WAL journal, synchronous=NORMAL: each commit is in the
// operating system's hands before the camera is answered, so a killed
// process loses nothing; a power cut may lose the commits of the moments
// before it). An outbox that cannot be opened or written never refuses a
// camera: the event then gets the single attempt it would get without one.
class PlateOutbox {
public:
    static constexpr std::int64_t kMaxWaiting = 100'000;

    // An event kept before its first attempt.
    struct Kept {
        std::int64_t id;
        std::string key;  // the Idempotency-Key header's value for every attempt
    };

    PlateOutbox();
    ~PlateOutbox();
    PlateOutbox(const PlateOutbox&) = delete;
    PlateOutbox& operator=(const PlateOutbox&) = delete;

    // Opens, or creates (mode 0600: plates are personal data), the database at
    // `path`, retrying events for `window` from their first attempt. The error
    // names the file; the outbox then stays off.
    MaybeError open(const std::string& path, std::chrono::seconds window);
    bool on() const;

    // Keeps an event before its first attempt: its JSON body and its plate,
    // which records name. Nothing when the outbox is off; when keeping fails,
    // an error record says so and the event gets its single attempt.
    std::optional<Kept> keep(std::string_view body, std::string_view plate);
    // The first attempt of a kept event has ended: a delivered one is
    // removed, any other is left to the retries.
    void first_attempt_ended(const Kept& kept, bool delivered);

    // Starts retrying waiting events, those an earlier run left among them,
    // on a thread of its own. Call once the service serves.
    void start_retrying();
    // Stops retrying (an attempt under way is left to end on its own) and
    // closes the database; events still waiting stay in it for the next run.
    void close();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The process's outbox, off until opened.
PlateOutbox& plate_outbox();

}  // namespace nodra::camera
