#include "camera/plate_outbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <charconv>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "camera/checkpointer.h"
#include "camera/http_post.h"
#include "camera/plate_receiver.h"
#include "camera/sqlite.h"
#include "camera/wal_check.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/watchdog.h"

namespace nodra::camera {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kFirstBackoff = 1s;
constexpr milliseconds kLongestBackoff = 60s;
// The most rows one turn of the retries removes or drops, so that a camera's
// keep() never waits long behind it.
constexpr int kBatch = 256;
// The journal is checkpointed on a thread of its own once it holds this many
// pages, and whenever no event waits; it is cut back to their size when next
// written after a checkpoint that took all of it in. Writes that come faster
// than those checkpoints take the journal in themselves past kMostPages, as
// SQLite would by itself, so that it never grows without end.
constexpr int kCheckpointPages = 64;
constexpr int kMostPages = 1000;
constexpr int kJournalSizeLimit = kCheckpointPages * 4096;

// A random (version 4) UUID as a quoted string, the form the Idempotency-Key
// header takes.
std::string new_idempotency_key() {
    thread_local boost::uuids::random_generator generate;
    return '"' + boost::uuids::to_string(generate()) + '"';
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

// What has become of a kept event beyond what its row says. An event with a
// row and none of these waits for a retry.
enum class Fate {
    first_attempt,  // a camera's request is posting it: not for the retries yet
    delivered,      // a reply came; its row is still to be removed
    dropped,        // past the window or the limit, recorded; its row is still to be removed
};

bool is_settled(Fate fate) { return fate != Fate::first_attempt; }

// One error record per kind of failed write a minute: a disk that stays full
// must not fill the log with the same record at every turn.
class WriteErrors {
public:
    void record(const Error& err, std::int64_t now_ms, std::string_view plate = {}) {
        const std::string kind = err.text().substr(0, err.text().find(':'));
        auto [last, first_time] = last_ms_.try_emplace(kind, now_ms);
        if (!first_time && now_ms - last->second < 60'000) return;
        last->second = now_ms;
        if (plate.empty()) {
            log::error().err("error", &err).msg("Plate outbox not written");
        } else {
            log::error().str("plate", plate).err("error", &err).msg("Plate not kept for retries");
        }
    }

private:
    std::map<std::string, std::int64_t> last_ms_;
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

// Everything below but `accepting` and the thread's start and end runs on the
// outbox's thread.
struct PlateOutbox::Impl : std::enable_shared_from_this<Impl> {
    MaybeError open(const std::string& path, std::chrono::seconds window_for, std::optional<Surroundings> given);
    std::optional<Kept> keep(std::string_view body, std::string_view plate);
    void first_attempt_ended(const Kept& kept, bool delivered);
    void close();

    asio::awaitable<void> retry();
    asio::awaitable<void> wait_for_work();
    // Each returns false when a write failed.
    bool remove_settled();
    bool drop_expired();
    bool count_failed_attempt(std::int64_t id);
    std::optional<Waiting> oldest_waiting();
    void settle(std::int64_t id, Fate fate);
    void drop(std::int64_t id, std::string_view plate, std::int64_t first_attempt_ms);
    void publish_waiting() { metrics::counts().plates_waiting.set(rows - settled); }
    std::int64_t now_ms() const {
        return std::chrono::duration_cast<milliseconds>(surroundings.now().time_since_epoch()).count();
    }

    std::atomic<bool> accepting{false};
    sqlite::Database db;
    sqlite::Statement insert, remove_one, failed_attempt, oldest, expired;
    Surroundings surroundings;
    milliseconds window{0};
    std::int64_t rows = 0;     // in the table
    std::int64_t settled = 0;  // of them delivered or dropped, their rows still to be removed
    std::unordered_map<std::int64_t, Fate> fates;
    WriteErrors write_errors;
    Checkpointer checkpointer;

    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> busy{io.get_executor()};
    asio::steady_timer wake{io};
    bool idle = false;  // the retries wait for a first attempt to fail
    std::thread thread;
    // Beats on the outbox's thread for as long as it runs, so that a thread
    // stuck in a call stops the service manager's watchdog pings.
    std::optional<watchdog::Heartbeat> heartbeat;
};

MaybeError PlateOutbox::Impl::open(const std::string& path, std::chrono::seconds window_for,
                                   std::optional<Surroundings> given) {
    // Created here, not by SQLite, for its mode; the journal files take it over.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error("open " + path + ": " + errno_text(errno));
    ::close(fd);
    const WalCheck journal = check_wal(path + "-wal");
    if (auto err = db.open(path)) return err;
    auto fail = [&](const Error& cause) {
        checkpointer.close();
        db.close();
        return Error::wrap("open " + path + ": %w", cause);
    };
    // Before anything is written, while the journal holds what the last run left.
    if (const auto lost = journal.commits_lost(db.journal_frames())) {
        log::error()
            .str("file", path + "-wal")
            .num("transactions", static_cast<std::uint64_t>(*lost))
            .msg("Plate outbox journal damaged, the plates of its last transactions are lost");
    }
    if (auto err = db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                           "CREATE TABLE IF NOT EXISTS plate_events("
                           " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " idempotency_key TEXT NOT NULL,"
                           " body TEXT NOT NULL,"
                           " plate TEXT NOT NULL,"
                           " first_attempt_ms INTEGER NOT NULL,"
                           " failed_attempts INTEGER NOT NULL DEFAULT 0);"
                           "CREATE INDEX IF NOT EXISTS plate_events_by_age ON plate_events(first_attempt_ms)")) {
        return fail(*err);
    }
    const std::string journal_limit = "PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimit);
    if (auto err = db.exec(journal_limit.c_str())) return fail(*err);
    if (auto err = checkpointer.open(path)) return fail(*err);
    db.on_commit([this](int pages) {
        if (pages >= kMostPages) {
            db.checkpoint();
        } else if (pages >= kCheckpointPages) {
            checkpointer.request();
        }
    });
    insert = db.prepare("INSERT INTO plate_events(idempotency_key, body, plate, first_attempt_ms) VALUES(?, ?, ?, ?)");
    remove_one = db.prepare("DELETE FROM plate_events WHERE id = ?");
    failed_attempt = db.prepare("UPDATE plate_events SET failed_attempts = failed_attempts + 1 WHERE id = ?");
    oldest = db.prepare(
        "SELECT id, idempotency_key, body, plate, first_attempt_ms, failed_attempts FROM plate_events ORDER BY id");
    expired = db.prepare(
        "SELECT id, plate, first_attempt_ms FROM plate_events WHERE first_attempt_ms < ? ORDER BY first_attempt_ms");
    sqlite::Statement count = db.prepare("SELECT count(*) FROM plate_events");
    if (!insert.ok() || !remove_one.ok() || !failed_attempt.ok() || !oldest.ok() || !expired.ok() || !count.ok() ||
        count.step() != SQLITE_ROW) {
        return fail(db.failure("prepare"));
    }
    rows = count.int64(0);
    publish_waiting();
    window = window_for;
    surroundings = given ? std::move(*given)
                         : Surroundings{
                               .post = [](std::string_view body, std::string_view key) -> asio::awaitable<bool> {
                                   co_return (co_await sendRequest(plate_receiver_url(), "POST", body, key)).answered;
                               },
                               .pause = [this](milliseconds how_long) -> asio::awaitable<void> {
                                   wake.expires_after(how_long);
                                   co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
                               },
                               .now = [] { return std::chrono::system_clock::now(); },
                           };
    accepting = true;
    heartbeat.emplace([this] {
        asio::post(io, [this] {
            if (heartbeat) heartbeat->beat();
        });
    });
    thread = std::thread([this] { io.run(); });
    return std::nullopt;
}

std::optional<PlateOutbox::Kept> PlateOutbox::Impl::keep(std::string_view body, std::string_view plate) {
    if (!db.is_open()) return std::nullopt;
    Kept kept{0, new_idempotency_key()};
    const std::int64_t now = now_ms();
    if (auto err = insert.bind(1, kept.key).bind(2, body).bind(3, plate).bind(4, now).run("keep the plate event")) {
        write_errors.record(*err, now, plate);
        return std::nullopt;
    }
    kept.id = db.last_insert_id();
    fates.emplace(kept.id, Fate::first_attempt);
    ++rows;
    publish_waiting();
    if (rows - settled > kMaxWaiting) {
        if (auto old = oldest_waiting()) drop(old->id, old->plate, old->first_attempt_ms);
    }
    return kept;
}

void PlateOutbox::Impl::first_attempt_ended(const Kept& kept, bool delivered) {
    if (!db.is_open()) return;
    if (delivered) {
        settle(kept.id, Fate::delivered);
        remove_settled();
        return;
    }
    fates.erase(kept.id);
    count_failed_attempt(kept.id);
    if (idle) wake.cancel();
}

void PlateOutbox::Impl::settle(std::int64_t id, Fate fate) {
    auto [it, added] = fates.try_emplace(id, fate);
    if (!added && is_settled(it->second)) return;
    it->second = fate;
    ++settled;
    publish_waiting();
}

bool PlateOutbox::Impl::remove_settled() {
    std::vector<std::int64_t> ids;
    for (const auto& [id, fate] : fates) {
        if (is_settled(fate)) ids.push_back(id);
        if (ids.size() == kBatch) break;
    }
    if (ids.empty()) return true;
    MaybeError err = db.exec("BEGIN IMMEDIATE");
    for (size_t i = 0; !err && i < ids.size(); ++i) err = remove_one.bind(1, ids[i]).run("DELETE");
    if (!err) err = db.exec("COMMIT");
    if (err) {
        db.exec("ROLLBACK");
        write_errors.record(Error::wrap("remove the plate events: %w", *err), now_ms());
        return false;
    }
    for (const std::int64_t id : ids) fates.erase(id);
    rows -= static_cast<std::int64_t>(ids.size());
    settled -= static_cast<std::int64_t>(ids.size());
    publish_waiting();
    // Nothing waits: the journal goes back into the database, and is cut
    // back when next written.
    if (rows == 0) checkpointer.request();
    return true;
}

std::optional<Waiting> PlateOutbox::Impl::oldest_waiting() {
    std::optional<Waiting> found;
    oldest.reset();
    while (oldest.step() == SQLITE_ROW) {
        if (fates.contains(oldest.int64(0))) continue;
        found = Waiting{oldest.int64(0), oldest.text(1),  oldest.text(2),
                        oldest.text(3),  oldest.int64(4), oldest.int64(5)};
        break;
    }
    oldest.reset();
    return found;
}

bool PlateOutbox::Impl::drop_expired() {
    std::vector<Waiting> old;
    expired.bind(1, now_ms() - window.count());
    while (old.size() < kBatch && expired.step() == SQLITE_ROW) {
        if (!fates.contains(expired.int64(0))) old.push_back({expired.int64(0), {}, {}, expired.text(1), expired.int64(2)});
    }
    expired.reset();
    for (const Waiting& event : old) drop(event.id, event.plate, event.first_attempt_ms);
    return remove_settled();
}

void PlateOutbox::Impl::drop(std::int64_t id, std::string_view plate, std::int64_t first_attempt_ms) {
    settle(id, Fate::dropped);
    metrics::counts().plates_dropped.add();
    log::error()
        .str("plate", plate)
        .str("receiver", plate_receiver_url())
        .dur("age", milliseconds(now_ms() - first_attempt_ms))
        .msg("Plate dropped, not delivered in time");
}

bool PlateOutbox::Impl::count_failed_attempt(std::int64_t id) {
    if (auto err = failed_attempt.bind(1, id).run("count the attempt")) {
        write_errors.record(*err, now_ms());
        return false;
    }
    return true;
}

asio::awaitable<void> PlateOutbox::Impl::wait_for_work() {
    idle = true;
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    idle = false;
}

// One turn: the rows due for removal go, then the oldest waiting event is
// posted. A failed post or write waits before the next turn, twice as long
// each time up to kLongestBackoff; a delivery with every write done starts
// the next turn at once.
asio::awaitable<void> PlateOutbox::Impl::retry() {
    auto backoff = kFirstBackoff;
    while (db.is_open()) {
        bool written = drop_expired();
        const std::optional<Waiting> next = oldest_waiting();
        if (!next && written) {
            co_await wait_for_work();
            // Woken by a failed first attempt: its first retry waits too.
            if (!db.is_open()) co_return;
            co_await surroundings.pause(backoff);
            backoff = std::min(backoff * 2, kLongestBackoff);
            continue;
        }
        bool delivered = false;
        if (next) {
            metrics::counts().plate_retries.add();
            delivered = co_await surroundings.post(next->body, next->key);
            if (!db.is_open()) co_return;
            if (delivered) {
                settle(next->id, Fate::delivered);
                written = remove_settled() && written;
                log::info()
                    .str("plate", next->plate)
                    .num("attempts", static_cast<std::uint64_t>(next->failed_attempts + 1))
                    .dur("delay", milliseconds(now_ms() - next->first_attempt_ms))
                    .msg("Plate delivered late");
            } else {
                written = count_failed_attempt(next->id) && written;
            }
        }
        if (delivered && written) {
            backoff = kFirstBackoff;
            continue;
        }
        co_await surroundings.pause(backoff);
        backoff = std::min(backoff * 2, kLongestBackoff);
    }
}

void PlateOutbox::Impl::close() {
    insert = {};
    remove_one = {};
    failed_attempt = {};
    oldest = {};
    expired = {};
    checkpointer.close();
    db.close();
    heartbeat.reset();
    wake.cancel();
    // After the retries have seen the database closed, unless an attempt
    // under way holds them.
    asio::post(io, [this] { io.stop(); });
}

PlateOutbox::PlateOutbox() : impl_(std::make_shared<Impl>()) {}

PlateOutbox::~PlateOutbox() { close(); }

MaybeError PlateOutbox::open(const std::string& path, std::chrono::seconds window,
                             std::optional<Surroundings> surroundings) {
    return impl_->open(path, window, std::move(surroundings));
}

bool PlateOutbox::on() const { return impl_->accepting; }

asio::awaitable<std::optional<PlateOutbox::Kept>> PlateOutbox::keep(std::string_view body, std::string_view plate) {
    if (!on()) co_return std::nullopt;
    // Kept on the outbox's thread; this coroutine resumes on its own executor.
    // Named, not a temporary of the co_await: GCC 12 destroys such a
    // temporary twice.
    const auto keep_there = [impl = impl_, body, plate](auto handler) {
        auto back = asio::make_work_guard(handler);
        asio::post(impl->io, [impl, body, plate, handler = std::move(handler), back = std::move(back)]() mutable {
            asio::post(back.get_executor(), [handler = std::move(handler), kept = impl->keep(body, plate)]() mutable {
                std::move(handler)(std::move(kept));
            });
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Kept>)>(
        keep_there, asio::use_awaitable);
}

void PlateOutbox::first_attempt_ended(const Kept& kept, bool delivered) {
    asio::post(impl_->io, [impl = impl_, kept, delivered] { impl->first_attempt_ended(kept, delivered); });
}

void PlateOutbox::start_retrying() {
    // Holds no reference to the outbox: close() ends the thread it runs on
    // before the outbox can go.
    asio::co_spawn(impl_->io, impl_->retry(), asio::detached);
}

void PlateOutbox::close() {
    if (!impl_->accepting.exchange(false)) return;
    asio::post(impl_->io, [impl = impl_] { impl->close(); });
    impl_->busy.reset();
    impl_->thread.join();
}

// Never destroyed: an attempt abandoned at the stop may still hold it.
PlateOutbox& plate_outbox() {
    static PlateOutbox* const outbox = new PlateOutbox;
    return *outbox;
}

}  // namespace nodra::camera
