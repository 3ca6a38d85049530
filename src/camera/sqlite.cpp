/*
 * Wraps SQLite's C calls so that handles have owners and failed opens, execs and runs come back as
 * errors with SQLite's text. Statements from prepare() keep a pointer to their Database, which
 * run() asks for the message, and the commit hook keeps one too. A Database must therefore stay at
 * the same address while either is in use.
 */
#include "camera/sqlite.h"

namespace nodra::camera::sqlite {

MaybeError Database::open(const std::string& path) {
    sqlite3* db = nullptr;
    // With NOMUTEX SQLite does no locking for this connection, so two threads must not use it or
    // its statements at once.
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                   nullptr);
    db_.reset(db);  // a handle comes back even when opening failed, and is closed here
    if (rc != SQLITE_OK) {
        // The message belongs to the handle, so it is copied before the reset below closes it.
        // Without a handle only the code can be put into words.
        Error err("open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        db_.reset();
        return err;
    }
    // A writer that finds the file busy (another process on it) waits a little.
    sqlite3_busy_timeout(db, 1000);
    return std::nullopt;
}

MaybeError Database::exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return failure(sql);
    return std::nullopt;
}

std::int64_t Database::journal_frames() {
    // A read makes SQLite take the journal in; a passive checkpoint then
    // reports its frames without waiting for anything.
    sqlite3_exec(db_.get(), "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
    int frames = 0;
    int checkpointed = 0;
    if (sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &checkpointed) != SQLITE_OK) {
        return 0;
    }
    // SQLite reports -1 frames for a database that is not in write-ahead mode.
    return frames < 0 ? 0 : frames;
}

void Database::on_commit(std::function<void(int pages)> committed) {
    committed_ = std::move(committed);
    // Automatic checkpointing is itself a write-ahead hook, and a connection has room for one.
    // Called after the registration below, this would remove the new hook.
    sqlite3_wal_autocheckpoint(db_.get(), 0);
    sqlite3_wal_hook(
        db_.get(),
        [](void* self, sqlite3*, const char*, int pages) {
            static_cast<Database*>(self)->committed_(pages);
            return SQLITE_OK;
        },
        this);
}

void Database::checkpoint() {
    sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

Statement Database::prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) return {};
    return Statement(stmt, this);
}

Error Database::failure(std::string_view what) const {
    return Error(std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_.get()) : "the database is not open"));
}

Statement& Statement::bind(int index, std::int64_t value) {
    // SQLite refuses to bind to a statement that was stepped and not reset, so parameter 1 has to
    // be bound first in each round.
    if (index == 1) sqlite3_reset(stmt_.get());
    sqlite3_bind_int64(stmt_.get(), index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    if (index == 1) sqlite3_reset(stmt_.get());
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go once this
    // returns.
    sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

int Statement::step() { return sqlite3_step(stmt_.get()); }

MaybeError Statement::run(std::string_view what) {
    const int rc = step();
    MaybeError err;
    // A row counts as success too and is dropped by the reset, which also follows a failure.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) err = db_->failure(what);
    reset();
    return err;
}

void Statement::reset() { sqlite3_reset(stmt_.get()); }

std::string Statement::text(int column) const {
    // The text is fetched before its length, because this call may convert the value to UTF-8 and
    // change its size. NULL becomes an empty string.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
    return data == nullptr ? std::string() : std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

}  // namespace nodra::camera::sqlite
