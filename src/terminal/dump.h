#pragma once

#include <chrono>
#include <string>

#include "terminal/model.h"

// One-line dumps of the terminal records for the debug log:
// {SerialNumber:T-1 Model:NT4 ... IOActions:<nil>}. Credential secrets inside
// an identification are masked.
namespace nodra::model {

std::string dump(const StatusRequest& r);
std::string dump(const AccessRequest& r);
// The same appended to `out`.
void append_dump(std::string& out, const StatusRequest& r);
void append_dump(std::string& out, const AccessRequest& r);

// Hours, minutes and seconds as in 1h2m3.5s; below a second in ms, µs or ns.
std::string format_duration(std::chrono::nanoseconds d);
// The shortest text that reads back as `v`: 21.5, 1e+06, -0.
std::string format_float(float v);
// Date, time and zone: 2026-12-15 10:00:00.5 +0100 +0100, or +0000 UTC.
std::string format_time(const Time& t);

}  // namespace nodra::model
