#include "core/log.h"

#include "core/byte_scan.h"
#include "core/calendar.h"
#include "core/digits.h"
#include "core/kept_memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace nodra::log {

// Literals are appended as string views, their length known where they are
// written instead of counted on every call.
using namespace std::string_view_literals;
namespace {

constexpr Level kThreshold = Level::debug;

const char* level_name(Level level) {
    switch (level) {
        case Level::trace: return "trace";
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warn: return "warn";
        case Level::error: return "error";
        case Level::fatal: return "fatal";
        case Level::panic: return "panic";
    }
    return "";
}

// Standard error is the journal's stream when it is the file JOURNAL_STREAM
// names, "device:inode" (a service's standard error otherwise is inherited by
// what it starts, and may be anything by then).
bool stderr_is_journal_stream() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat now {};
    return ::fstat(STDERR_FILENO, &now) == 0 && now.st_dev == device && now.st_ino == inode;
}

const bool kJournalPriorities = stderr_is_journal_stream();

// The zone offset is read once, when the process starts, and used for every
// record; later offset changes (daylight saving time) are not followed.
struct ZoneOffset {
    long seconds;
    std::string suffix;
    // Out of line: inlined, its locals would make zone(), which every record
    // calls, set up and check a stack canary each time.
    [[gnu::noinline]] ZoneOffset() {
        tzset();
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        seconds = local.tm_gmtoff;
        suffix = offset_suffix(seconds);
    }
};

const ZoneOffset& zone() {
    static const ZoneOffset z;
    return z;
}

// Fix the offset at start-up rather than at the first record.
[[maybe_unused]] const ZoneOffset& startup_zone = zone();

// "\u00xx" for each control byte (0x00 to 0x1f, and 0x7f last): written raw,
// one would make the record no JSON at all, and could steer the terminal of
// whoever reads the log.
constexpr auto kControlEscapes = [] {
    std::array<std::array<char, 6>, 33> t{};
    for (unsigned i = 0; i < t.size(); ++i) {
        const unsigned byte = i < 32 ? i : 0x7f;
        t[i] = {'\\', 'u', '0', '0', hex_digit(byte >> 4), hex_digit(byte)};
    }
    return t;
}();

// What each byte becomes inside a JSON string of a record; empty for a byte
// written as it is. A table, because every byte of every record passes here.
constexpr std::array<std::string_view, 256> kEscapes = [] {
    std::array<std::string_view, 256> t{};
    for (unsigned i = 0; i < kControlEscapes.size(); ++i) {
        t[i < 32 ? i : 0x7f] = std::string_view(kControlEscapes[i].data(), kControlEscapes[i].size());
    }
    t['"'] = "\\\"";
    t['\\'] = "\\\\";
    t['\n'] = "\\n";
    t['\r'] = "\\r";
    t['\t'] = "\\t";
    t['\''] = "\\u0027";
    t['<'] = "\\u003c";
    return t;
}();
static_assert([] {
    for (size_t i = 0; i < kEscapes.size(); ++i) {
        if (!kEscapes[i].empty() && kEscapes[i].size() != 2 && kEscapes[i].size() != 6) return false;
    }
    return true;
}(), "escape_in_place copies escapes of two bytes or six");

}  // namespace

std::string offset_suffix(long offset_seconds) {
    if (offset_seconds == 0) return "Z";
    std::string s(1, offset_seconds < 0 ? '-' : '+');
    const long minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
    append_digits(s, static_cast<std::uint64_t>(minutes / 60), 2);
    s.push_back(':');
    append_digits(s, static_cast<std::uint64_t>(minutes % 60), 2);
    return s;
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point utc) {
    using namespace std::chrono;
    const long long ms = duration_cast<milliseconds>(utc.time_since_epoch()).count() + zone().seconds * 1000LL;
    long long secs = ms / 1000;
    long long millis = ms % 1000;
    if (millis < 0) {
        millis += 1000;
        secs -= 1;
    }
    // The whole text is kept per thread and only its milliseconds written
    // anew, unless the second has changed: it starts every record.
    struct Cached {
        long long second = -1;
        std::string text;  // "2026-12-15T10:00:00.000+01:00"
        size_t millis_at = 0;
    };
    thread_local Cached cached;
    if (secs != cached.second) {
        cached.text.clear();
        append_date_time(cached.text, secs, 'T');
        cached.text.append(".000"sv).append(zone().suffix);
        cached.millis_at = cached.text.size() - zone().suffix.size() - 3;
        cached.second = secs;
    }
    put_digits(cached.text.data() + cached.millis_at, static_cast<std::uint64_t>(millis), 3);
    out.append(cached.text);
}

namespace {
// Calls `at(offset)` for each byte from `from` on that a record's string must
// escape, until it returns false; returns where it stopped, or the text's size.
template <class At>
size_t for_each_escape(std::string_view text, size_t from, At at) {
    // Every escaped byte is a control byte or one of four printable ones.
    const auto may_need_escape = [](auto w) {
        using namespace byte_scan;
        return lanes_below(w, 0x20) | lanes_equal(w, 0x7f) | lanes_equal(w, '"') | lanes_equal(w, '\\') |
               lanes_equal(w, '\'') | lanes_equal(w, '<');
    };
    const auto needs_escape = [](unsigned char c) { return !kEscapes[c].empty(); };
    return byte_scan::for_each_stop(text, from, may_need_escape, needs_escape, at);
}

// Escapes `text` from `first`, a byte to escape, on where it lies: the bytes
// to escape are found first, the text is widened once by what their escapes
// add, and the bytes are moved back to front into place, each escape written
// in its gap. Out of line, so that the usual text, with nothing to escape,
// sets up no list of them (and no stack canary for it).
[[gnu::noinline]] void escape_from(std::string& text, size_t first) {
    boost::container::small_vector<size_t, 16> escaped;
    size_t added = 0;
    for_each_escape(text, first, [&](size_t i) {
        escaped.push_back(i);
        added += kEscapes[static_cast<unsigned char>(text[i])].size() - 1;
        return true;
    });
    size_t end = text.size();  // of the bytes not yet moved
    text.resize(end + added);
    char* const bytes = text.data();
    size_t to = text.size();  // where the moved bytes end
    for (auto at = escaped.rbegin(); at != escaped.rend(); ++at) {
        const size_t plain = end - (*at + 1);
        to -= plain;
        std::memmove(bytes + to, bytes + *at + 1, plain);
        const std::string_view escape = kEscapes[static_cast<unsigned char>(bytes[*at])];
        to -= escape.size();
        // Two bytes or six: copied with a size known here, without a call.
        if (escape.size() == 2) {
            std::memcpy(bytes + to, escape.data(), 2);
        } else {
            std::memcpy(bytes + to, escape.data(), 6);
        }
        end = *at;
    }
}

// Escapes `text` from `from` on where it lies.
void escape_in_place(std::string& text, size_t from) {
    const size_t first = for_each_escape(text, from, [](size_t) { return false; });
    if (first < text.size()) escape_from(text, first);
}
}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    const size_t from = out.size();
    out.append(text);
    escape_in_place(out, from);
}

void append_duration(std::string& out, std::chrono::nanoseconds value) {
    long long ns = value.count();
    // Work on the magnitude as unsigned so the most negative value is safe.
    unsigned long long mag = ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
    if (ns < 0) out.push_back('-');
    append_number(out, mag / 1000000);
    if (const unsigned long long rest = mag % 1000000; rest != 0) {
        out.push_back('.');
        append_digits(out, rest, 6);
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

namespace {
// The records this thread holds back (see Batch::hold), written when the
// thread ends if nothing wrote them before.
struct HeldRecords {
    std::string text;
    ~HeldRecords() { write_held(); }
};
thread_local HeldRecords held_records;

// Writes finished records at once, behind any this thread holds back: a
// record written outside a held batch neither waits nor overtakes them.
void write_records(std::string_view records) {
    std::string& held = held_records.text;
    if (held.empty()) {
        write_all(STDERR_FILENO, records);
        return;
    }
    held.append(records);
    write_held();
}
}  // namespace

void write_held() {
    std::string& held = held_records.text;
    std::string_view rest = held;
    while (!rest.empty()) {
        size_t size = rest.size();
        if (size > PIPE_BUF) {
            // Every record ends with the one line feed it holds.
            const size_t last_end = rest.substr(0, PIPE_BUF).rfind('\n');
            size = (last_end != std::string_view::npos ? last_end : rest.find('\n')) + 1;
        }
        write_all(STDERR_FILENO, rest.substr(0, size));
        rest.remove_prefix(size);
    }
    held.clear();
    give_back_if_grown(held);
}

std::string_view Batch::finished() const { return std::string_view(text_).substr(0, building_at_.value_or(text_.size())); }

void Batch::drop_finished(size_t size) {
    text_.erase(0, size);
    if (building_at_) building_at_ = 0;
}

void Batch::flush() {
    const std::string_view records = finished();
    if (records.empty()) return;
    write_records(records);
    drop_finished(records.size());
}

bool Batch::hold() {
    const std::string_view records = finished();
    if (records.empty()) return false;
    std::string& held = held_records.text;
    const bool first = held.empty();
    if (first && !building_at_) {
        held.swap(text_);  // every record at once, and this batch gets the thread's spare buffer
    } else {
        held.append(records);
        drop_finished(records.size());
    }
    return first;
}

Record::Record(Level level, Batch* batch) : enabled_(true), fatal_(level == Level::fatal), batch_(batch) {
    if (batch_ && !fatal_ && !batch_->building_at_) {
        batch_->building_at_ = batch_->text_.size();
        buf_ = &batch_->text_;
    }
    // Room for most records, dumps included; a batch at once for the few
    // records of a request.
    if (buf_->capacity() - buf_->size() < 512) buf_->reserve(std::max<size_t>(buf_->size() + 512, 1024));
    if (kJournalPriorities) buf_->append(priority_prefix(level));
    buf_->append("{\"time\":\""sv);
    append_timestamp(*buf_, std::chrono::system_clock::now());
    buf_->append("\",\"level\":\""sv).append(level_name(level)).push_back('"');
}

std::string_view priority_prefix(Level level) {
    if (!kJournalPriorities) return {};
    switch (level) {
        case Level::trace:
        case Level::debug: return "<7>"sv;
        case Level::info: return "<6>"sv;
        case Level::warn: return "<4>"sv;
        case Level::error: return "<3>"sv;
        case Level::fatal:
        case Level::panic: return "<2>"sv;
    }
    return {};
}

Record start(Level level, Batch* batch) { return level < kThreshold ? Record() : Record(level, batch); }

Record& Record::str(std::string_view key, std::string_view value) {
    if (!enabled_) return *this;
    buf_->append(",\""sv).append(key).append("\":\""sv);
    append_escaped(*buf_, value);
    buf_->push_back('"');
    return *this;
}

Record& Record::err(std::string_view key, const Error* error) {
    if (!enabled_) return *this;
    if (error == nullptr) {
        buf_->append(",\""sv).append(key).append("\":null"sv);
        return *this;
    }
    return str(key, error->text());
}

Record& Record::dur(std::string_view key, std::chrono::nanoseconds value) {
    if (!enabled_) return *this;
    buf_->append(",\""sv).append(key).append("\":"sv);
    append_duration(*buf_, value);
    return *this;
}

Record& Record::num(std::string_view key, std::uint64_t value) {
    if (!enabled_) return *this;
    buf_->append(",\""sv).append(key).append("\":"sv);
    append_number(*buf_, value);
    return *this;
}

void Record::msg(std::string_view message) {
    if (!enabled_) return;
    if (!message.empty()) {
        buf_->append(",\"message\":\""sv);
        append_escaped(*buf_, message);
        buf_->push_back('"');
    }
    finish();
}

void Record::msg(std::initializer_list<std::string_view> parts) {
    if (!enabled_) return;
    buf_->append(",\"message\":\""sv);
    for (auto part : parts) append_escaped(*buf_, part);
    buf_->push_back('"');
    finish();
}

size_t Record::begin_message(std::string_view prefix) {
    buf_->append(",\"message\":\""sv);
    append_escaped(*buf_, prefix);
    return buf_->size();
}

void Record::end_message(size_t from) {
    escape_in_place(*buf_, from);
    buf_->push_back('"');
    finish();
}

void Record::finish() {
    buf_->append("}\n"sv);
    enabled_ = false;
    if (buf_ != &own_) {  // built in place among the batch's records
        batch_->building_at_.reset();
        return;
    }
    if (batch_ && !fatal_) {
        // Finished first, it goes before the record still being built.
        if (auto& open = batch_->building_at_) {
            batch_->text_.insert(*open, own_);
            *open += own_.size();
        } else {
            batch_->text_.append(own_);
        }
        return;
    }
    if (batch_) batch_->flush();
    write_records(own_);
    if (fatal_) std::_Exit(255);
}

// An unfinished record writes nothing: what it built among its batch's
// records is taken back.
void Record::abandon() {
    enabled_ = false;
    if (buf_ == &own_) return;
    buf_->resize(*batch_->building_at_);
    batch_->building_at_.reset();
}

void plain(std::initializer_list<std::string_view> message_parts) {
    Record r;
    r.enabled_ = true;
    if (kJournalPriorities) r.buf_->append(priority_prefix(Level::error));
    r.buf_->append("{\"time\":\""sv);
    append_timestamp(*r.buf_, std::chrono::system_clock::now());
    r.buf_->push_back('"');
    r.msg(message_parts);
}

}  // namespace nodra::log
