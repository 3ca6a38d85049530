#pragma once

#include <string>

namespace nodra {

// Appends the date and time of day `seconds` after 1970-01-01T00:00:00 as
// "2026-12-15 10:00:00", with `between` between date and time; a year
// outside 0000-9999 is written with as many digits as it takes.
void append_date_time(std::string& out, long long seconds, char between);

}  // namespace nodra
