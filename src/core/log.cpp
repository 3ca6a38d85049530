#include "core/log.h"

#include "core/byte_scan.h"
#include "core/calendar.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace nodra::log {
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

// The zone offset is read once, when the process starts, and used for every
// record; later offset changes (daylight saving time) are not followed.
struct ZoneOffset {
    long seconds;
    std::string suffix;
    ZoneOffset() {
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

void two_digits(char* at, unsigned v) {
    at[0] = static_cast<char>('0' + v / 10 % 10);
    at[1] = static_cast<char>('0' + v % 10);
}

// What each byte becomes inside a JSON string of a record; empty for a byte
// written as it is. A table, because every byte of every record passes here.
constexpr std::array<std::string_view, 256> kEscapes = [] {
    std::array<std::string_view, 256> t{};
    t['"'] = "\\\"";
    t['\\'] = "\\\\";
    t['\n'] = "\\n";
    t['\r'] = "\\r";
    t['\t'] = "\\t";
    t['\b'] = "\\u0008";
    t['\f'] = "\\u000c";
    t['\''] = "\\u0027";
    t['<'] = "\\u003c";
    return t;
}();

}  // namespace

std::string offset_suffix(long offset_seconds) {
    if (offset_seconds == 0) return "Z";
    std::string s(6, '0');
    s[0] = offset_seconds < 0 ? '-' : '+';
    long minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
    two_digits(&s[1], static_cast<unsigned>(minutes / 60));
    s[3] = ':';
    two_digits(&s[4], static_cast<unsigned>(minutes % 60));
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
    long long days = secs / 86400;
    long long sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    // Reformatting the date and time of day only when the second changes
    // keeps this off the profile of a busy server.
    thread_local long long cached_second = -1;
    thread_local char cached[19];
    if (secs != cached_second) {
        const CivilDate date = civil_from_days(days);
        two_digits(cached, static_cast<unsigned>(date.year / 100));
        two_digits(cached + 2, static_cast<unsigned>(date.year % 100));
        cached[4] = '-';
        two_digits(cached + 5, date.month);
        cached[7] = '-';
        two_digits(cached + 8, date.day);
        cached[10] = 'T';
        two_digits(cached + 11, static_cast<unsigned>(sod / 3600));
        cached[13] = ':';
        two_digits(cached + 14, static_cast<unsigned>(sod / 60 % 60));
        cached[16] = ':';
        two_digits(cached + 17, static_cast<unsigned>(sod % 60));
        cached_second = secs;
    }
    out.append(cached, sizeof cached);
    char frac[4] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                    static_cast<char>('0' + millis % 10)};
    out.append(frac, 4);
    out.append(zone().suffix);
}

void append_escaped(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    // Every escaped byte is below 0x0e or one of four printable ones.
    const auto may_need_escape = [](std::uint64_t w) {
        using namespace byte_scan;
        return lanes_below(w, 0x0e) | lanes_equal(w, '"') | lanes_equal(w, '\\') | lanes_equal(w, '\'') | lanes_equal(w, '<');
    };
    const auto needs_escape = [](unsigned char c) { return !kEscapes[c].empty(); };
    size_t plain_from = 0;
    for (size_t i; (i = byte_scan::find_stop(text, plain_from, may_need_escape, needs_escape)) < text.size();) {
        out.append(text.substr(plain_from, i - plain_from)).append(kEscapes[static_cast<unsigned char>(text[i])]);
        plain_from = i + 1;
    }
    out.append(text.substr(plain_from));
}

void append_duration(std::string& out, std::chrono::nanoseconds value) {
    long long ns = value.count();
    // Work on the magnitude as unsigned so the most negative value is safe.
    unsigned long long mag = ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
    if (ns < 0) out.push_back('-');
    out.append(std::to_string(mag / 1000000));
    if (unsigned long long rest = mag % 1000000; rest != 0) {
        char frac[7] = {'.', '0', '0', '0', '0', '0', '0'};
        for (int i = 6; i >= 1; --i, rest /= 10) frac[i] = static_cast<char>('0' + rest % 10);
        out.append(frac, 7);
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

void Batch::flush() {
    if (held_.empty()) return;
    write_all(STDERR_FILENO, held_);
    held_.clear();
}

Record::Record(Level level, Batch* batch) : enabled_(true), fatal_(level == Level::fatal), batch_(batch) {
    buf_.reserve(512);  // room for most records, dumps included
    buf_.append("{\"time\":\"");
    append_timestamp(buf_, std::chrono::system_clock::now());
    buf_.append("\",\"level\":\"").append(level_name(level)).push_back('"');
}

Record start(Level level, Batch* batch) { return level < kThreshold ? Record() : Record(level, batch); }

Record& Record::str(std::string_view key, std::string_view value) {
    if (!enabled_) return *this;
    buf_.append(",\"").append(key).append("\":\"");
    append_escaped(buf_, value);
    buf_.push_back('"');
    return *this;
}

Record& Record::err(std::string_view key, const Error* error) {
    if (!enabled_) return *this;
    if (error == nullptr) {
        buf_.append(",\"").append(key).append("\":null");
        return *this;
    }
    return str(key, error->text());
}

Record& Record::dur(std::string_view key, std::chrono::nanoseconds value) {
    if (!enabled_) return *this;
    buf_.append(",\"").append(key).append("\":");
    append_duration(buf_, value);
    return *this;
}

void Record::msg(std::string_view message) {
    if (!enabled_) return;
    if (!message.empty()) {
        buf_.append(",\"message\":\"");
        append_escaped(buf_, message);
        buf_.push_back('"');
    }
    finish();
}

void Record::msg(std::initializer_list<std::string_view> parts) {
    if (!enabled_) return;
    buf_.append(",\"message\":\"");
    for (auto part : parts) append_escaped(buf_, part);
    buf_.push_back('"');
    finish();
}

void Record::finish() {
    buf_.append("}\n");
    enabled_ = false;
    if (batch_ && !fatal_) {
        if (batch_->held_.empty()) {
            batch_->held_ = std::move(buf_);
        } else {
            batch_->held_.append(buf_);
        }
        return;
    }
    if (batch_) batch_->flush();
    write_all(STDERR_FILENO, buf_);
    if (fatal_) std::_Exit(255);
}

void plain(std::initializer_list<std::string_view> message_parts) {
    Record r;
    r.enabled_ = true;
    r.buf_.append("{\"time\":\"");
    append_timestamp(r.buf_, std::chrono::system_clock::now());
    r.buf_.push_back('"');
    r.msg(message_parts);
}

}  // namespace nodra::log
