#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

// The process-wide structured logger: one JSON object per line on standard
// error, each record assembled in its own buffer and written with one write(2).
namespace nodra::log {

enum class Level { trace = 1, debug, info, warn, error, fatal, panic };

// A record under construction. A record started below the threshold is
// disabled: every call on it returns at once without formatting anything.
class Record {
public:
    Record(Record&&) = default;
    Record& operator=(Record&&) = delete;

    Record& str(std::string_view key, std::string_view value);
    Record& err(std::string_view key, const Error* error);  // nullptr is written as null
    Record& dur(std::string_view key, std::chrono::nanoseconds value);

    // Finishes and writes the record. An empty message leaves the "message"
    // member out; msg() with parts concatenates them into one message that is
    // always written.
    void msg(std::string_view message);
    void msg(std::initializer_list<std::string_view> parts);

private:
    friend Record start(Level);
    friend void plain(std::initializer_list<std::string_view>);
    explicit Record(Level level);
    Record() = default;  // disabled
    void finish();

    bool enabled_ = false;
    bool fatal_ = false;
    std::string buf_;
};

Record start(Level level);
inline Record trace() { return start(Level::trace); }
inline Record debug() { return start(Level::debug); }
inline Record info() { return start(Level::info); }
inline Record error() { return start(Level::error); }
// A fatal record ends the process with exit status 255 right after its write.
inline Record fatal() { return start(Level::fatal); }

// A record with no level member, written whatever the threshold.
void plain(std::initializer_list<std::string_view> message_parts);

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
