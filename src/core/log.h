#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

// The process-wide structured logger: one JSON object per line on standard
// error, each record assembled in one buffer and written whole, with one
// write(2) or together with others in one.
namespace nodra::log {

enum class Level { trace = 1, debug, info, warn, error, fatal, panic };

// When standard error is the journal's stream (systemd's JOURNAL_STREAM names
// its device and inode), every record line begins with the kernel-style
// priority of its level, "<7>" for debug to "<2>" for fatal, which journald
// takes off again and keeps as the line's priority: `journalctl -p err` then
// finds the errors. Anywhere else nothing is added. Decided once, at start.
// A plain record reports an error, and takes the error's priority.
std::string_view priority_prefix(Level level);

// Records held back and written together, in the order they were finished,
// with one write(2) when the batch is flushed or goes out of scope: the
// records of one request cost one system call. Each record stays whole, and
// a fatal record is written at once, after whatever the batch holds.
class Batch {
public:
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { flush(); }
    void flush();

    // Moves the finished records behind those this thread holds back, to go
    // out with them when write_held() runs on this thread. True when there
    // were some and the thread held none before: the caller then has
    // write_held() run. The request log's way (core/request_log.h).
    [[nodiscard]] bool hold();

private:
    friend class Record;
    // The records finished so far, and letting go of the first `size` bytes once they are taken.
    std::string_view finished() const;
    void drop_finished(size_t size);

    std::string text_;  // the records, the last perhaps still being built
    // Where the record being built at the end of text_ begins, if one is: a
    // record started meanwhile is built apart and added when finished, and
    // a flush leaves the unfinished one alone.
    std::optional<size_t> building_at_;
};

// A record under construction. A record started below the threshold is
// disabled: every call on it returns at once without formatting anything.
// A record is written only when finished with msg(): the compiler points out
// a record started or given a field and then dropped, and a debug build
// stops at one that goes out of scope unfinished.
class Record {
public:
    Record(Record&&) = delete;
    Record& operator=(Record&&) = delete;
    ~Record() {
        assert(!enabled_ && "a log record was started and never finished");
        if (enabled_) abandon();
    }

    [[nodiscard]] Record& str(std::string_view key, std::string_view value);
    [[nodiscard]] Record& err(std::string_view key, const Error* error);  // nullptr is written as null
    [[nodiscard]] Record& dur(std::string_view key, std::chrono::nanoseconds value);
    [[nodiscard]] Record& num(std::string_view key, std::uint64_t value);

    // Finishes and writes the record. An empty message leaves the "message"
    // member out; msg() with parts concatenates them into one message that is
    // always written.
    void msg(std::string_view message);
    void msg(std::initializer_list<std::string_view> parts);
    // Finishes the record with a message of `prefix` and what `append(text)`
    // appends to the record's text, escaped where it lies: a long message
    // made for the record alone, such as a dump, needs no buffer of its own.
    template <class Append>
    void msg_appended(std::string_view prefix, Append append) {
        if (!enabled_) return;
        const size_t from = begin_message(prefix);
        append(*buf_);
        end_message(from);
    }

private:
    friend Record start(Level, Batch*);
    friend void plain(std::initializer_list<std::string_view>);
    Record(Level level, Batch* batch);
    Record() = default;  // disabled
    void finish();
    void abandon();
    // The message member up to `prefix`; where what follows it begins.
    size_t begin_message(std::string_view prefix);
    // Escapes the message's text from `from` on, ends the member and finishes.
    void end_message(size_t from);

    bool enabled_ = false;
    bool fatal_ = false;
    Batch* batch_ = nullptr;
    // Where the record is built: at the end of its batch's records, which
    // saves a buffer and a copy per record, or in own_.
    std::string own_;
    std::string* buf_ = &own_;
};

// A record written on its own when finished, or added to `batch`.
[[nodiscard]] Record start(Level level, Batch* batch = nullptr);
[[nodiscard]] inline Record trace(Batch* batch = nullptr) { return start(Level::trace, batch); }
[[nodiscard]] inline Record debug(Batch* batch = nullptr) { return start(Level::debug, batch); }
[[nodiscard]] inline Record info(Batch* batch = nullptr) { return start(Level::info, batch); }
[[nodiscard]] inline Record error(Batch* batch = nullptr) { return start(Level::error, batch); }
// A fatal record ends the process with exit status 255 right after its write.
[[nodiscard]] inline Record fatal() { return start(Level::fatal); }

// A record with no level member, written whatever the threshold.
void plain(std::initializer_list<std::string_view> message_parts);

// Writes the records this thread holds back (Batch::hold): whole records, at
// most PIPE_BUF bytes a write (a longer record alone), so that they never mix
// with another writer's on a pipe.
void write_held();

// Pieces of the record layout, exposed for their tests.
void append_escaped(std::string& out, std::string_view text);
void append_duration(std::string& out, std::chrono::nanoseconds value);
// Local wall-clock time for `utc`, shifted by the offset fixed at start-up.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point utc);
// The offset suffix for a UTC offset in seconds: "Z" or "+hh:mm"/"-hh:mm".
std::string offset_suffix(long offset_seconds);

// Writes all of `data` to a descriptor with as many write(2) calls as a short
// write or EINTR requires. Returns false on any other failure.
bool write_all(int fd, std::string_view data);

}  // namespace nodra::log
