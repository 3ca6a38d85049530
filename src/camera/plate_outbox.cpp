#include "camera/plate_outbox.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "camera/plate_receiver.h"
#include "camera/plate_sender.h"
#include "camera/sqlite.h"
#include "core/digits.h"
#include "core/log.h"
#include "core/metrics.h"

namespace nodra::camera {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstBackoff = std::chrono::milliseconds(1s);
constexpr auto kLongestBackoff = std::chrono::milliseconds(60s);

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A random (version 4) UUID as a quoted string, the form the Idempotency-Key
// header takes.
std::string new_idempotency_key() {
    unsigned char b[16] = {};
    for (size_t got = 0; got < sizeof b;) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
        // Fails only when interrupted; the kernel's pool is ready long before a service starts.
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string key = "\"";
    for (size_t i = 0; i < sizeof b; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) key.push_back('-');
        key.push_back(hex_digit(b[i] >> 4));
        key.push_back(hex_digit(b[i]));
    }
    key.push_back('"');
    return key;
}

// A waiting event as the retries take it.
struct Waiting {
    std::int64_t id = 0;
    std::string key;
    std::string body;
    std::string plate;
    std::int64_t first_attempt_ms = 0;
    std::int64_t failed_attempts = 0;
};

}  // namespace

std::variant<std::chrono::seconds, Error> parse_retry_window(std::string_view value) {
    if (value.empty() || value == "0") return std::chrono::seconds(0);
    const auto invalid = [&] {
        return Error("invalid PLATE_RETRY_FOR \"" + std::string(value) +
                     "\": want a duration such as 90s, 15m or 24h, or 0 for none");
    };
    std::chrono::seconds total(0);
    for (std::string_view rest = value; !rest.empty();) {
        std::uint64_t n = 0;  // unsigned: no sign is read
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
        if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size()) return invalid();
        std::uint64_t unit = 0;
        switch (*end) {
            case 's': unit = 1; break;
            case 'm': unit = 60; break;
            case 'h': unit = 3600; break;
            default: return invalid();
        }
        // A century is far past any use and keeps the arithmetic in range.
        constexpr std::uint64_t kLongest = 100ULL * 366 * 24 * 3600;
        const auto so_far = static_cast<std::uint64_t>(total.count());
        if (n > kLongest / unit || so_far + n * unit > kLongest) return invalid();
        total += std::chrono::seconds(static_cast<std::int64_t>(n * unit));
        rest.remove_prefix(static_cast<size_t>(end - rest.data()) + 1);
    }
    if (total.count() == 0) return invalid();  // "0s": say 0 for none
    return total;
}

struct PlateOutbox::Impl : std::enable_shared_from_this<Impl> {
    MaybeError open(const std::string& path, std::chrono::seconds window_for);
    std::optional<Kept> keep(std::string_view body, std::string_view plate);
    void first_attempt_ended(const Kept& kept, bool delivered);
    void start_retrying();
    void close();

    asio::awaitable<void> retry();
    // What follows runs under `mu`.
    std::optional<Waiting> oldest_waiting();
    void drop_expired();
    void drop(std::int64_t id, std::string_view plate, std::int64_t first_attempt_ms);
    void remove(std::int64_t id);
    void count_failed_attempt(std::int64_t id);
    // After a retry: false when the outbox was closed meanwhile.
    bool settle_retry(const Waiting& event, bool delivered);

    std::mutex mu;
    sqlite::Database db;
    sqlite::Statement insert, remove_one, failed_attempt, oldest, expired;
    std::chrono::milliseconds window{0};
    std::int64_t waiting = 0;
    // Events whose first attempt is under way on a camera's request: not
    // for the retries yet.
    std::unordered_set<std::int64_t> first_attempts;

    asio::io_context io{1};
    asio::steady_timer wake{io};
    bool idle = false;  // the retries wait for an event to fail (on io's thread)
};

MaybeError PlateOutbox::Impl::open(const std::string& path, std::chrono::seconds window_for) {
    // Created here, not by SQLite, for its mode; the journal files take it over.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error("open " + path + ": " + errno_text(errno));
    ::close(fd);
    std::lock_guard lock(mu);
    if (auto err = db.open(path)) return err;
    auto fail = [&](const Error& cause) {
        db.close();
        return Error::wrap("open " + path + ": %w", cause);
    };
    if (auto err = db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                           "CREATE TABLE IF NOT EXISTS plate_events("
                           " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " idempotency_key TEXT NOT NULL,"
                           " body TEXT NOT NULL,"
                           " plate TEXT NOT NULL,"
                           " first_attempt_ms INTEGER NOT NULL,"
                           " failed_attempts INTEGER NOT NULL DEFAULT 0)")) {
        return fail(*err);
    }
    insert = db.prepare("INSERT INTO plate_events(idempotency_key, body, plate, first_attempt_ms) VALUES(?, ?, ?, ?)");
    remove_one = db.prepare("DELETE FROM plate_events WHERE id = ?");
    failed_attempt = db.prepare("UPDATE plate_events SET failed_attempts = failed_attempts + 1 WHERE id = ?");
    oldest = db.prepare(
        "SELECT id, idempotency_key, body, plate, first_attempt_ms, failed_attempts FROM plate_events ORDER BY id");
    expired = db.prepare("SELECT id, plate, first_attempt_ms FROM plate_events WHERE first_attempt_ms < ? ORDER BY id");
    sqlite::Statement count = db.prepare("SELECT count(*) FROM plate_events");
    if (!insert.ok() || !remove_one.ok() || !failed_attempt.ok() || !oldest.ok() || !expired.ok() || !count.ok() ||
        count.step() != SQLITE_ROW) {
        return fail(db.failure("prepare"));
    }
    waiting = count.int64(0);
    metrics::counts().plates_waiting.set(waiting);
    window = window_for;
    return std::nullopt;
}

std::optional<PlateOutbox::Kept> PlateOutbox::Impl::keep(std::string_view body, std::string_view plate) {
    std::lock_guard lock(mu);
    if (!db.is_open()) return std::nullopt;
    Kept kept{0, new_idempotency_key()};
    if (auto err = insert.bind(1, kept.key).bind(2, body).bind(3, plate).bind(4, now_ms()).run("keep the plate event")) {
        log::error().str("plate", plate).err("error", &*err).msg("Plate not kept for retries");
        return std::nullopt;
    }
    kept.id = db.last_insert_id();
    first_attempts.insert(kept.id);
    metrics::counts().plates_waiting.set(++waiting);
    if (waiting > kMaxWaiting) {
        if (auto old = oldest_waiting()) drop(old->id, old->plate, old->first_attempt_ms);
    }
    return kept;
}

void PlateOutbox::Impl::first_attempt_ended(const Kept& kept, bool delivered) {
    {
        std::lock_guard lock(mu);
        first_attempts.erase(kept.id);
        if (!db.is_open()) return;
        if (delivered) {
            remove(kept.id);
            return;
        }
        count_failed_attempt(kept.id);
    }
    // Retries that wait for work start now; those backing off keep waiting.
    asio::post(io, [self = shared_from_this()] {
        if (self->idle) self->wake.cancel();
    });
}

std::optional<Waiting> PlateOutbox::Impl::oldest_waiting() {
    std::optional<Waiting> found;
    oldest.reset();
    while (oldest.step() == SQLITE_ROW) {
        if (first_attempts.contains(oldest.int64(0))) continue;
        found = Waiting{oldest.int64(0), oldest.text(1),  oldest.text(2),
                        oldest.text(3),  oldest.int64(4), oldest.int64(5)};
        break;
    }
    oldest.reset();
    return found;
}

void PlateOutbox::Impl::drop_expired() {
    std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> old;
    expired.bind(1, now_ms() - window.count());
    while (expired.step() == SQLITE_ROW) {
        if (!first_attempts.contains(expired.int64(0))) old.emplace_back(expired.int64(0), expired.text(1), expired.int64(2));
    }
    expired.reset();
    for (const auto& [id, plate, first_attempt_ms] : old) drop(id, plate, first_attempt_ms);
}

void PlateOutbox::Impl::drop(std::int64_t id, std::string_view plate, std::int64_t first_attempt_ms) {
    remove(id);
    metrics::counts().plates_dropped.add();
    log::error()
        .str("plate", plate)
        .str("receiver", plate_receiver_url())
        .dur("age", std::chrono::milliseconds(now_ms() - first_attempt_ms))
        .msg("Plate dropped, not delivered in time");
}

void PlateOutbox::Impl::remove(std::int64_t id) {
    if (auto err = remove_one.bind(1, id).run("remove the plate event")) {
        log::error().err("error", &*err).msg("Plate outbox not written");
        return;
    }
    metrics::counts().plates_waiting.set(--waiting);
}

void PlateOutbox::Impl::count_failed_attempt(std::int64_t id) {
    if (auto err = failed_attempt.bind(1, id).run("count the attempt")) {
        log::error().err("error", &*err).msg("Plate outbox not written");
    }
}

asio::awaitable<void> PlateOutbox::Impl::retry() {
    auto backoff = kFirstBackoff;
    for (;;) {
        std::optional<Waiting> next;
        {
            std::lock_guard lock(mu);
            if (!db.is_open()) co_return;
            drop_expired();
            next = oldest_waiting();
        }
        if (!next) {
            idle = true;
            wake.expires_at(asio::steady_timer::time_point::max());
            co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
            idle = false;
            continue;
        }
        metrics::counts().plate_retries.add();
        const SendResult reply = co_await sendRequest(plate_receiver_url(), "POST", next->body, next->key);
        if (!settle_retry(*next, reply.answered)) co_return;
        if (reply.answered) {
            backoff = kFirstBackoff;
            continue;
        }
        wake.expires_after(backoff);
        backoff = std::min(backoff * 2, kLongestBackoff);
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

bool PlateOutbox::Impl::settle_retry(const Waiting& event, bool delivered) {
    std::lock_guard lock(mu);
    if (!db.is_open()) return false;
    if (!delivered) {
        count_failed_attempt(event.id);
        return true;
    }
    remove(event.id);
    log::info()
        .str("plate", event.plate)
        .num("attempts", static_cast<std::uint64_t>(event.failed_attempts + 1))
        .dur("delay", std::chrono::milliseconds(now_ms() - event.first_attempt_ms))
        .msg("Plate delivered late");
    return true;
}

void PlateOutbox::Impl::start_retrying() {
    asio::co_spawn(io, [self = shared_from_this()] { return self->retry(); }, asio::detached);
    // Never joined: an attempt under way when the process ends is left to it.
    std::thread([self = shared_from_this()] { self->io.run(); }).detach();
}

void PlateOutbox::Impl::close() {
    {
        std::lock_guard lock(mu);
        insert = {};
        remove_one = {};
        failed_attempt = {};
        oldest = {};
        expired = {};
        db.close();
    }
    asio::post(io, [self = shared_from_this()] { self->wake.cancel(); });
}

PlateOutbox::PlateOutbox() : impl_(std::make_shared<Impl>()) {}
PlateOutbox::~PlateOutbox() = default;

MaybeError PlateOutbox::open(const std::string& path, std::chrono::seconds window) { return impl_->open(path, window); }

bool PlateOutbox::on() const {
    std::lock_guard lock(impl_->mu);
    return impl_->db.is_open();
}

std::optional<PlateOutbox::Kept> PlateOutbox::keep(std::string_view body, std::string_view plate) {
    return impl_->keep(body, plate);
}

void PlateOutbox::first_attempt_ended(const Kept& kept, bool delivered) { impl_->first_attempt_ended(kept, delivered); }

void PlateOutbox::start_retrying() { impl_->start_retrying(); }

void PlateOutbox::close() { impl_->close(); }

// Never destroyed: its retries may still run while static objects are destroyed at exit.
PlateOutbox& plate_outbox() {
    static PlateOutbox* const outbox = new PlateOutbox;
    return *outbox;
}

}  // namespace nodra::camera
