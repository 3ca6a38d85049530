#pragma once

#include <string>
#include <vector>

namespace nodra::testing {

// A camera's alarm document, as posted to /SendAlarmData, with the given
// alarm time and one item per plate read.
std::string alarm_document(const std::string& current_time, const std::vector<std::string>& plates);

}  // namespace nodra::testing
