#pragma once

#include <string_view>
#include <variant>

#include "core/error.h"
#include "terminal/model.h"

namespace nodra::model {

// An RFC 3339 date-time, "2026-12-15T10:00:00Z" or with fractional seconds
// and a numeric offset ("2026-12-15T11:00:00.25+01:00").
std::variant<Time, Error> parse_rfc3339(std::string_view text);

}  // namespace nodra::model
