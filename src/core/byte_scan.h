#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

// Finding the first byte of interest in text eight bytes at a time: a word
// test marks the lanes that may hold one, never missing one, and only those
// are looked at byte by byte. Used where every byte of every request passes.
namespace nodra::byte_scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The high bit set in the lane of each byte of `word` below `n` (n at most
// 127); lanes above such a byte may be set too, never a lane below the first.
constexpr std::uint64_t lanes_below(std::uint64_t word, std::uint8_t n) { return (word - kOnes * n) & ~word & kHighs; }

// The high bit set in the lane of each byte of `word` equal to `c`, and
// perhaps in lanes above the first such byte.
constexpr std::uint64_t lanes_equal(std::uint64_t word, std::uint8_t c) { return lanes_below(word ^ (kOnes * c), 1); }

// The high bit set in the lane of each byte of `word` from 0x80 up.
constexpr std::uint64_t lanes_high(std::uint64_t word) { return word & kHighs; }

// The offset of the first byte from `from` on for which `is_stop` holds, or
// the text's size. `may_stop(word)` must set the high bit of the lane of
// every such byte (lanes in memory order, the first lowest); it may set
// others, which are looked at and passed over.
template <class MayStop, class IsStop>
size_t find_stop(std::string_view text, size_t from, MayStop may_stop, IsStop is_stop) {
    const size_t size = text.size();
    while (from + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + from, 8);
        const std::uint64_t lanes = may_stop(word);
        if (lanes == 0) {
            from += 8;
            continue;
        }
        const int first_lane = std::endian::native == std::endian::little ? std::countr_zero(lanes) : std::countl_zero(lanes);
        from += static_cast<size_t>(first_lane) / 8;
        if (is_stop(static_cast<unsigned char>(text[from]))) return from;
        ++from;
    }
    for (; from < size; ++from) {
        if (is_stop(static_cast<unsigned char>(text[from]))) return from;
    }
    return size;
}

}  // namespace nodra::byte_scan
