#pragma once

// Days since 1970-01-01 and civil dates of the proleptic Gregorian calendar.
namespace nodra {

struct CivilDate {
    long long year;
    unsigned month;  // 1 to 12
    unsigned day;    // 1 to 31
};

CivilDate civil_from_days(long long days);
long long days_from_civil(long long year, unsigned month, unsigned day);

}  // namespace nodra
