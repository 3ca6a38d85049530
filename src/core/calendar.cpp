#include "core/calendar.h"

#include <cstdint>
#include <cstdio>

#include "core/digits.h"

namespace nodra {

// Howard Hinnant's algorithms, counting in 400-year eras from 0000-03-01.
CivilDate civil_from_days(long long days) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<long long>(yoe) + era * 400 + (month <= 2), month, day};
}

long long days_from_civil(long long year, unsigned month, unsigned day) {
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void append_date_time(std::string& out, long long seconds, char between) {
    const long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const auto second_of_day = static_cast<std::uint64_t>(seconds - days * 86400);
    const CivilDate date = civil_from_days(days);
    if (date.year < 0 || date.year > 9999) {
        char year[24];
        out.append(year, static_cast<size_t>(std::snprintf(year, sizeof year, "%04lld", date.year)));
    } else {
        char year[4];
        put_digits(year, static_cast<std::uint64_t>(date.year), 4);
        out.append(year, 4);
    }
    // The rest has a fixed width, so it is put together in place and appended once.
    char rest[15] = {'-', 0, 0, '-', 0, 0, between, 0, 0, ':', 0, 0, ':', 0, 0};
    put_digits(rest + 1, date.month, 2);
    put_digits(rest + 4, date.day, 2);
    put_digits(rest + 7, second_of_day / 3600, 2);
    put_digits(rest + 10, second_of_day / 60 % 60, 2);
    put_digits(rest + 13, second_of_day % 60, 2);
    out.append(rest, sizeof rest);
}

}  // namespace nodra
