#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace nodra::camera {

// The alarm's time: the first ten bytes of the camera's currentTime text as
// a signed decimal number of seconds since the Unix epoch (an optional "+"
// or "-", then digits only). Bytes past the tenth are ignored.
std::variant<std::int64_t, Error> alarm_seconds(std::string_view current_time);

// An instant as local time of the host's zone, with the offset in force at
// that instant and the zone's abbreviation: "1970-01-01 00:00:00 +0000 UTC".
std::string render_local_time(std::int64_t seconds);

}  // namespace nodra::camera
