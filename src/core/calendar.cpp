#include "core/calendar.h"

#include <chrono>
#include <cstdio>

#include "core/digits.h"

namespace nodra {

void append_date_time(std::string& out, long long seconds, char between) {
    using namespace std::chrono;
    const sys_seconds time{std::chrono::seconds(seconds)};
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    const auto second_of_day = static_cast<std::uint64_t>((time - day).count());
    const int year = static_cast<int>(date.year());
    if (year < 0 || year > 9999) {
        char text[8];
        out.append(text, static_cast<size_t>(std::snprintf(text, sizeof text, "%04d", year)));
    } else {
        append_digits(out, static_cast<std::uint64_t>(year), 4);
    }
    // The rest has a fixed width, so it is put together in place and appended once.
    char rest[15] = {'-', 0, 0, '-', 0, 0, between, 0, 0, ':', 0, 0, ':', 0, 0};
    put_digits(rest + 1, static_cast<unsigned>(date.month()), 2);
    put_digits(rest + 4, static_cast<unsigned>(date.day()), 2);
    put_digits(rest + 7, second_of_day / 3600, 2);
    put_digits(rest + 10, second_of_day / 60 % 60, 2);
    put_digits(rest + 13, second_of_day % 60, 2);
    out.append(rest, sizeof rest);
}

}  // namespace nodra
