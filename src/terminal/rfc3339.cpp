/*
 * Parses a date-time text into an instant and the offset it was written with. One position moves
 * from left to right, and the helpers advance it only past what they matched, so the steps must
 * follow the order of the text. The first check that fails ends the parse with an error quoting
 * the input.
 */
#include "terminal/rfc3339.h"

#include <chrono>
#include <string>

namespace nodra::model {
namespace {

// Reads `n` decimal digits at `at` and advances; false when they are not digits.
bool digits(std::string_view s, size_t& at, size_t n, int& out) {
    // On a failure `at` stays where it was, but `out` may hold a partial number.
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[at + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    at += n;
    return true;
}

// A mismatch does not move `at`, so the caller can try 'Z' first and then a sign at the same
// place.
bool literal(std::string_view s, size_t& at, char c) {
    if (at >= s.size() || s[at] != c) return false;
    ++at;
    return true;
}

}  // namespace

std::variant<Time, Error> parse_rfc3339(std::string_view text) {
    auto bad = [&](const char* why) {
        return Error("parsing time \"" + std::string(text) + "\" as RFC 3339: " + why);
    };
    size_t at = 0;
    int year, month, day, hour, minute, second;
    if (!digits(text, at, 4, year) || !literal(text, at, '-') || !digits(text, at, 2, month) ||
        !literal(text, at, '-') || !digits(text, at, 2, day) || !literal(text, at, 'T') ||
        !digits(text, at, 2, hour) || !literal(text, at, ':') || !digits(text, at, 2, minute) ||
        !literal(text, at, ':') || !digits(text, at, 2, second))
        return bad("not of the form 2006-01-02T15:04:05Z07:00");
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.month().ok()) return bad("month out of range");
    // Covers month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
    if (!date.ok()) return bad("day out of range");
    // A leap second written as :60 is refused.
    if (hour > 23 || minute > 59 || second > 59) return bad("time of day out of range");

    Time t;
    if (at < text.size() && text[at] == '.') {
        ++at;
        size_t first = at;
        long long nanos = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits after the ninth are passed over, which cuts the fraction instead of rounding
            // it.
            if (at - first < 9) nanos = nanos * 10 + (text[at] - '0');
            ++at;
        }
        if (at == first) return bad("missing fractional digits");
        // Scales to nanoseconds: ".25" gives 25, and seven more tens make 250000000.
        for (size_t n = at - first; n < 9; ++n) nanos *= 10;
        t.nanos = static_cast<std::int32_t>(nanos);
    }
    if (literal(text, at, 'Z')) {
        t.utc = true;
        t.offset_seconds = 0;
    } else {
        if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return bad("missing zone offset");
        int sign = text[at++] == '-' ? -1 : 1;
        int oh, om;
        if (!digits(text, at, 2, oh) || !literal(text, at, ':') || !digits(text, at, 2, om))
            return bad("zone offset not of the form +07:00");
        if (oh > 23 || om > 59) return bad("zone offset out of range");
        // "+00:00" also lands here, so it keeps utc false and format_time prints +0000 twice
        // instead of "+0000 UTC".
        t.utc = false;
        t.offset_seconds = sign * (oh * 3600 + om * 60);
    }
    if (at != text.size()) return bad("extra text after the date-time");
    const std::chrono::sys_seconds local =
        std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
    // The fields are local time, so the offset is taken off: 11:00 at +01:00 is 10:00 UTC.
    // put_time adds it back for printing.
    t.unix_seconds = local.time_since_epoch().count() - t.offset_seconds;
    return t;
}

}  // namespace nodra::model
