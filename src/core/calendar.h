#pragma once

#include <string>

// Days since 1970-01-01 and civil dates of the proleptic Gregorian calendar.
namespace nodra {

struct CivilDate {
    long long year;
    unsigned month;  // 1 to 12
    unsigned day;    // 1 to 31
};

CivilDate civil_from_days(long long days);
long long days_from_civil(long long year, unsigned month, unsigned day);

// Appends the date and time of day `seconds` after 1970-01-01T00:00:00 as
// "2026-12-15 10:00:00", with `between` between date and time; a year
// outside 0000-9999 is written with as many digits as it takes.
void append_date_time(std::string& out, long long seconds, char between);

}  // namespace nodra
