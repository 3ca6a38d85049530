#pragma once

#include <map>
#include <string>

namespace nodra::camera {

// A plate read forwarded to the plate receiver: the keys "SmartType",
// "CurrentTime", "Mac", "Sn", "PlateCount" and "Plate" with their texts.
using PlateEvent = std::map<std::string, std::string>;

// The event as one JSON object: keys in ascending byte order, no blanks,
// every value a string. Inside strings, quotation mark, backslash and control
// characters are escaped, "<", ">", "&", U+2028 and U+2029 are written as
// \u escapes, and each byte that is not part of a valid UTF-8 sequence
// becomes \ufffd.
std::string plate_event_json(const PlateEvent& event);

}  // namespace nodra::camera
