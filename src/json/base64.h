#pragma once

#include <optional>
#include <string>
#include <string_view>

// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding). Our own because
// the decoding rules are exact: padding is required, carriage returns and line
// feeds anywhere are skipped, and a failure names the offending byte.
namespace nodra::json::base64 {

std::string encode(std::string_view bytes);

struct Decoded {
    std::string bytes;
    std::optional<std::string> error;  // "illegal base64 data at input byte N" when the text is not base64
};

Decoded decode(std::string_view text);

}  // namespace nodra::json::base64
