#pragma once

#include <cstddef>
#include <string>

namespace nodra {

// Appends the date and time of day `seconds` after 1970-01-01T00:00:00 as
// "2026-12-15 10:00:00", with `between` between date and time; a year
// outside 0000-9999 is written with as many digits as it takes.
void append_date_time(std::string& out, long long seconds, char between);

// The most put_date_time writes.
inline constexpr size_t kDateTimeRoom = 32;
// Writes the same text at `at`, which has room for kDateTimeRoom bytes, and
// returns its length.
size_t put_date_time(char* at, long long seconds, char between);

}  // namespace nodra
