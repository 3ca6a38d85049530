/*
 * Writes a count of seconds as a date and time, working out the date again only when the day
 * differs from the last one written on the same thread. The clock part is computed on each call.
 */
#include "core/calendar.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/digits.h"

namespace nodra {

namespace {
// The date, "2026-12-15", of the last day written on this thread: a busy
// server's records and events seldom change their day, and working out the
// calendar date is the dear part.
struct LastDate {
    // No count of seconds can give this day, so a thread's first call fills the cache.
    long long day = LLONG_MIN;  // days since 1970-01-01
    char text[24] = {};
    size_t size = 0;
};
}  // namespace

size_t put_date_time(char* at, long long seconds, char between) {
    using namespace std::chrono;
    const sys_seconds time{std::chrono::seconds(seconds)};
    // Rounding down, not towards zero, keeps the second of the day from going negative: -1 gives
    // day -1 and second 86399, written as 1969-12-31 23:59:59.
    const sys_days day = floor<days>(time);
    thread_local LastDate date;
    if (day.time_since_epoch().count() != date.day) {
        const year_month_day ymd(day);
        const int year = static_cast<int>(ymd.year());
        char* end = date.text;
        if (year < 0 || year > 9999) {
            end += std::snprintf(end, 12, "%04d", year);
        } else {
            put_digits(end, static_cast<std::uint64_t>(year), 4);
            end += 4;
        }
        *end = '-';
        put_digits(end + 1, static_cast<unsigned>(ymd.month()), 2);
        end[3] = '-';
        put_digits(end + 4, static_cast<unsigned>(ymd.day()), 2);
        // Here end is just past the year, and "-12-15" adds 6, so 2026 gives a size of 10 and a
        // whole text of 19.
        date.size = static_cast<size_t>(end + 6 - date.text);
        date.day = day.time_since_epoch().count();
    }
    std::memcpy(at, date.text, date.size);
    char* const clock = at + date.size;
    const auto second_of_day = static_cast<std::uint64_t>((time - day).count());
    clock[0] = between;
    put_digits(clock + 1, second_of_day / 3600, 2);
    clock[3] = ':';
    put_digits(clock + 4, second_of_day / 60 % 60, 2);
    clock[6] = ':';
    put_digits(clock + 7, second_of_day % 60, 2);
    return date.size + 9;
}

void append_date_time(std::string& out, long long seconds, char between) {
    char text[kDateTimeRoom];
    out.append(text, put_date_time(text, seconds, between));
}

}  // namespace nodra
