#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nodra::testing {

// A piece of text set alone into plain filler.
struct Placement {
    std::string text;
    size_t at;  // where the piece begins
};

// `piece` alone at every offset of filler texts of 12, 16 and 37 bytes
// (letters): the scans that look at many bytes at once take texts of
// at least eight bytes eight at a time and those of sixteen or more sixteen at
// a time, the last ones as an overlapping block, so a byte their fast test
// misses goes through unnoticed only in texts like these, never in short ones.
inline std::vector<Placement> placements(std::string_view piece) {
    std::vector<Placement> out;
    for (const size_t size : {12, 16, 37}) {
        std::string filler;
        for (size_t i = 0; i < size; ++i) filler.push_back(static_cast<char>('a' + i % 26));
        for (size_t at = 0; at + piece.size() <= size; ++at) {
            std::string text = filler.substr(0, at);
            text.append(piece).append(filler, at + piece.size());
            out.push_back({std::move(text), at});
        }
    }
    return out;
}

// `placement`'s text with its piece of `size` bytes replaced by `by`.
inline std::string replaced(const Placement& placement, size_t size, std::string_view by) {
    std::string text = placement.text.substr(0, placement.at);
    text.append(by).append(placement.text, placement.at + size);
    return text;
}

// Pieces of text and what an escaping makes of each.
using Escapes = std::vector<std::pair<std::string, std::string>>;

// `escapes` and the control bytes but tab, line feed and carriage return,
// each as "\u00xx".
inline Escapes with_controls_as_u_escapes(Escapes escapes) {
    for (int byte = 0; byte < 0x20; ++byte) {
        if (byte == '\t' || byte == '\n' || byte == '\r') continue;
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", byte);
        escapes.emplace_back(std::string(1, static_cast<char>(byte)), escape);
    }
    return escapes;
}

// Expects `escape(text)` to be the text with the piece escaped, for every
// piece of `escapes` at every placement.
template <class Escape>
void expect_escaped_at_every_offset(const Escapes& escapes, Escape escape) {
    for (const auto& [piece, escaped] : escapes) {
        for (const Placement& placement : placements(piece)) {
            EXPECT_EQ(escape(placement.text), replaced(placement, piece.size(), escaped))
                << "byte " << int(static_cast<unsigned char>(piece[0])) << " at " << placement.at;
        }
    }
}

}  // namespace nodra::testing
