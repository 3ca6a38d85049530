#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

// A small owner of SQLite's C handles: a connection and its prepared
// statements, each released on every way out. Failures come back as errors
// holding SQLite's own message.
namespace nodra::camera::sqlite {

class Statement;

class Database {
public:
    Database() = default;

    // Opens (creating when missing) the database file at `path` for reading
    // and writing, never through a symbolic link. The error names the path.
    MaybeError open(const std::string& path);
    bool is_open() const { return db_ != nullptr; }
    void close() { db_.reset(); }

    // Runs statements that return no rows.
    MaybeError exec(const char* sql);
    // A statement kept for repeated use; check ok() before using it.
    Statement prepare(const char* sql);
    // How many frames the write-ahead journal holds now, as SQLite took them
    // when it opened it; 0 when the database keeps none.
    std::int64_t journal_frames();
    // Calls `committed` on the committing thread after each commit on this
    // connection, with the pages the journal then holds; the connection no
    // longer checkpoints by itself.
    void on_commit(std::function<void(int pages)> committed);
    // Copies into the database what of the journal no reader needs, waiting
    // for nobody.
    void checkpoint();
    // The row id of the last row inserted on this connection.
    std::int64_t last_insert_id() const { return sqlite3_last_insert_rowid(db_.get()); }
    // Why the last call on this connection failed.
    Error failure(std::string_view what) const;

private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    std::unique_ptr<sqlite3, Close> db_;
    std::function<void(int pages)> committed_;
    friend class Statement;
};

class Statement {
public:
    Statement() = default;
    bool ok() const { return stmt_ != nullptr; }

    // Binds parameters by position, from 1; resets the statement first when
    // the first one is bound.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    // Steps once: SQLITE_ROW, SQLITE_DONE or a failure code.
    int step();
    // Runs a statement that returns no rows, then resets it.
    MaybeError run(std::string_view what);
    // Readies the statement to run again, keeping its bindings.
    void reset();

    std::int64_t int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }
    std::string text(int column) const;

private:
    struct Finalize {
        void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
    };
    explicit Statement(sqlite3_stmt* stmt, const Database* db) : stmt_(stmt), db_(db) {}
    std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
    const Database* db_ = nullptr;
    friend class Database;
};

}  // namespace nodra::camera::sqlite
