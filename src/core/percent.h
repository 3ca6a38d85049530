#pragma once

#include <string>
#include <string_view>

// Percent-encoding of a request's path, both ways.
namespace nodra {

// Resolves the percent-escapes of `escaped` into `decoded`; false, with
// `decoded` left unspecified, when a "%" is not followed by two hexadecimal
// digits.
bool decode_percent(std::string_view escaped, std::string& decoded);

// A decoded path escaped again for use in a URL: every byte that may not
// stand in a path as it is ("?", "#", "%", spaces, control and non-ASCII
// bytes among them) percent-encoded.
std::string escape_path(std::string_view path);

}  // namespace nodra
