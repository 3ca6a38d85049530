/*
 * Converts between bytes and padded base64 by packing three bytes, or four 6-bit values, into one
 * 24-bit group. Decoding is a single pass that stops at the first fault and then returns the error
 * with no bytes, so a caller never gets a partial result.
 */
#include "json/base64.h"

#include <algorithm>
#include <cstdint>

namespace nodra::json::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

Decoded illegal_at(size_t index) { return {{}, "illegal base64 data at input byte " + std::to_string(index)}; }

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k) {
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        // n input bytes give n + 1 characters and "=" fills the rest: "M" has n = 1 and group
        // 0x4D0000, which becomes "TQ==".
        for (size_t k = 0; k < 4; ++k) {
            out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
        }
    }
    return out;
}

Decoded decode(std::string_view text) {
    Decoded out;
    uint32_t group = 0;
    size_t in_group = 0;     // sextets of the current group of four
    size_t group_start = 0;  // index of the current group's first character
    size_t padding = 0;      // "=" seen so far; after the first only "=" and line breaks may follow
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_line_break(c)) continue;
        if (in_group == 0) group_start = i;
        if (padding > 0 || c == '=') {
            // Padding fills the last one or two places of the final group.
            if (c != '=' || in_group < 2) return illegal_at(i);
            ++padding;
            ++in_group;
        } else {
            const int value = sextet(c);
            if (value < 0) return illegal_at(i);
            group = group << 6 | static_cast<uint32_t>(value);
            ++in_group;
        }
        if (in_group < 4) continue;
        // Shifts the sextets to where a full group would hold them. For "TQ==" the group is 0x4D0
        // and padding 2, so it becomes 0x4D0000 and 3 - 2 = 1 byte comes out, 0x4D.
        group <<= 6 * padding;
        const size_t bytes = 3 - padding;
        for (size_t k = 0; k < bytes; ++k) out.bytes.push_back(static_cast<char>(group >> (16 - 8 * k)));
        if (padding > 0) {
            for (size_t j = i + 1; j < text.size(); ++j) {
                if (!is_line_break(text[j])) return illegal_at(j);
            }
            return out;
        }
        group = 0;
        in_group = 0;
    }
    // Text that stops inside a group is reported at that group's first character, not at the end:
    // "TWFuTQ" fails at byte 4.
    if (in_group != 0) return illegal_at(group_start);
    return out;
}

}  // namespace nodra::json::base64
