#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Finding the first byte of interest in text sixteen or eight bytes at a
// time: a lane test marks the lanes that may hold one, never missing one, and
// only those are looked at byte by byte. Used where every byte of every
// request passes.
//
// A test is written once, for any width, as a generic lambda over the lane
// tests below, e.g. `[](auto w) { return lanes_below(w, 0x20) | lanes_equal(w, '"'); }`:
// on x86-64 it runs on blocks of sixteen bytes with SSE2, which every such
// processor has, and on the last bytes, as everywhere else, on 64-bit words.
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

#if defined(__SSE2__)
// The same tests on sixteen bytes; each marks exactly the lanes of the bytes
// it names, with all bits of the lane set.
inline __m128i lanes_below(__m128i block, std::uint8_t n) {
    const __m128i limit = _mm_set1_epi8(static_cast<char>(n - 1));
    return _mm_cmpeq_epi8(_mm_min_epu8(block, limit), block);
}
inline __m128i lanes_equal(__m128i block, std::uint8_t c) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(c))); }
inline __m128i lanes_high(__m128i block) { return block; }  // only the high bit of a lane counts
#endif

// The offset of the first byte from `from` on for which `is_stop` holds, or
// the text's size. `may_stop(lanes)` must set the high bit of the lane of
// every such byte (lanes in memory order, the first lowest); it may set
// others, which are looked at and passed over.
template <class MayStop, class IsStop>
size_t find_stop(std::string_view text, size_t from, MayStop may_stop, IsStop is_stop) {
    const size_t size = text.size();
#if defined(__SSE2__)
    while (from + 16 <= size) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
        const auto lanes = static_cast<unsigned>(_mm_movemask_epi8(may_stop(block)));
        if (lanes == 0) {
            from += 16;
            continue;
        }
        from += static_cast<size_t>(std::countr_zero(lanes));
        if (is_stop(static_cast<unsigned char>(text[from]))) return from;
        ++from;
    }
#endif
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
