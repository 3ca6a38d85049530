#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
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
// than the window; the first retry comes 1 s after the failed attempt, and
// the wait between attempts doubles up to 60 s while the receiver stays
// away, and starts again at once after a success. At most kMaxWaiting events
// wait; past that the oldest is dropped.
//
// A delivered or dropped event whose removal from the database fails is
// remembered as such and never posted again; its removal is retried. Every
// failed write backs off as a failed post does, and leaves at most one error
// record of its kind a minute.
//
// The database is only ever touched on the outbox's own thread, so that no
// wait for the disk (a commit, a checkpoint, another process's lock) holds
// up a loop that serves sockets: a camera's request awaits its keep() there.
// Commits use a WAL journal with synchronous=NORMAL: each is in the operating
// system's hands before the camera is answered, so a killed process loses
// nothing; a power cut may lose the commits of the moments before it. An
// outbox that cannot be opened or written never refuses a camera: the event
// then gets the single attempt it would get without one.
class PlateOutbox {
public:
    static constexpr std::int64_t kMaxWaiting = 100'000;

    // An event kept before its first attempt.
    struct Kept {
        std::int64_t id;
        std::string key;  // the Idempotency-Key header's value for every attempt
    };

    // What the retries meet outside the outbox. The service's are the plate
    // receiver, a timer and the system clock; a test may give its own.
    struct Surroundings {
        // Posts a kept event's body under its key: true when a reply came,
        // whatever its status.
        std::function<boost::asio::awaitable<bool>(std::string_view body, std::string_view key)> post;
        // Waits before the next attempt.
        std::function<boost::asio::awaitable<void>(std::chrono::milliseconds how_long)> pause;
        std::function<std::chrono::system_clock::time_point()> now;
    };

    PlateOutbox();
    ~PlateOutbox();
    PlateOutbox(const PlateOutbox&) = delete;
    PlateOutbox& operator=(const PlateOutbox&) = delete;

    // Opens, or creates (mode 0600: plates are personal data), the database at
    // `path`, never through a symbolic link, retrying events for `window` from
    // their first attempt. The error names the file; the outbox then stays
    // off. Without `surroundings`, the service's own.
    MaybeError open(const std::string& path, std::chrono::seconds window,
                    std::optional<Surroundings> surroundings = std::nullopt);
    bool on() const;

    // Keeps an event before its first attempt: its JSON body and its plate,
    // which records name. Nothing when the outbox is off; when keeping fails,
    // an error record says so and the event gets its single attempt. The
    // caller keeps both alive until it returns.
    boost::asio::awaitable<std::optional<Kept>> keep(std::string_view body, std::string_view plate);
    // The first attempt of a kept event has ended: a delivered one is
    // removed, any other is left to the retries.
    void first_attempt_ended(const Kept& kept, bool delivered);

    // Starts retrying waiting events, those an earlier run left among them.
    // Call once the service serves.
    void start_retrying();
    // Stops retrying (an attempt under way is abandoned), closes the database
    // and ends the outbox's thread; events still waiting stay in the
    // database for the next run.
    void close();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The process's outbox, off until opened.
PlateOutbox& plate_outbox();

}  // namespace nodra::camera
