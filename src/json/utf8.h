#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 as JSON reading and writing need it. A byte that does not start a
// well-formed sequence counts as one U+FFFD of length 1, so every bad byte is
// replaced on its own and the bytes after it are looked at afresh.
namespace nodra::json::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t code_point;
    size_t length;  // bytes taken from the text, at least 1

    // A byte that starts no well-formed sequence (rather than a U+FFFD written out).
    bool bad() const { return code_point == kReplacement && length == 1; }
};

// The code point starting at `at` (which must be inside `text`).
Decoded decode(std::string_view text, size_t at);

void append(std::string& out, char32_t code_point);

}  // namespace nodra::json::utf8
