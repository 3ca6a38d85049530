#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>

// Digits: decimal numbers appended to text being built, without a temporary
// string, and hexadecimal digits written and read.
namespace nodra {

template <std::integral T>
void append_number(std::string& out, T value) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// Writes `value` at `at` in exactly `width` digits, zero-padded on the left;
// higher digits beyond the width are dropped.
inline void put_digits(char* at, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
}

// `value` in exactly `width` digits (at most 20), as put_digits writes it.
inline void append_digits(std::string& out, std::uint64_t value, int width) {
    char buf[20];
    put_digits(buf, value, width);
    out.append(buf, static_cast<size_t>(width));
}

// The lower-case hexadecimal digit for `value` (0 to 15).
constexpr char hex_digit(unsigned value) { return "0123456789abcdef"[value & 15]; }

// The value of a hexadecimal digit, either case, or -1 for another character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace nodra
