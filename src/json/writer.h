#pragma once

#include <string>
#include <string_view>

// Pieces for writing JSON text.
namespace nodra::json {

// Appends `text` as a JSON string in double quotes: \" \\ \n \r \t, other
// control characters as \u00xx; "<", ">", "&", U+2028 and U+2029 as \u
// escapes, so the text is safe inside HTML; each byte that is not part of
// well-formed UTF-8 as \ufffd.
void append_string(std::string& out, std::string_view text);

// Appends a number in the shortest form that reads back to the same value:
// plain notation for magnitudes from 1e-6 up to below 1e21, exponent notation
// outside ("1e-7", "1e+21"). Returns false, appending nothing, for NaN and
// infinities, which JSON cannot hold.
bool append_number(std::string& out, double value);
bool append_number(std::string& out, float value);

}  // namespace nodra::json
