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

// Calls `at(offset)` for each byte from `from` on for which `is_stop` holds,
// in order, until `at` returns false; returns the offset of the byte it
// stopped at, or the text's size once every such byte was passed.
// `may_stop(lanes)` must set the high bit of the lane of every such byte
// (lanes in memory order, the first lowest); it may set others, which are
// looked at and passed over.
template <class MayStop, class IsStop, class At>
size_t for_each_stop(std::string_view text, size_t from, MayStop may_stop, IsStop is_stop, At at) {
    const size_t size = text.size();
    const auto stops_at = [&](size_t offset) { return is_stop(static_cast<unsigned char>(text[offset])) && !at(offset); };
#if defined(__SSE2__)
    // The lanes `may_stop` sets in the sixteen bytes at `start`.
    const auto lanes_at = [&](size_t start) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + start));
        return static_cast<unsigned>(_mm_movemask_epi8(may_stop(block)));
    };
    // The byte stopped at among `lanes` of the block at `start`, or the text's size.
    const auto stop_among = [&](size_t start, unsigned lanes) {
        for (; lanes != 0; lanes &= lanes - 1) {
            const size_t offset = start + static_cast<size_t>(std::countr_zero(lanes));
            if (stops_at(offset)) return offset;
        }
        return size;
    };
    for (; from + 16 <= size; from += 16) {
        if (const size_t stop = stop_among(from, lanes_at(from)); stop != size) return stop;
    }
    if (from < size && size >= 16) {
        // The last bytes as the end of the text's last sixteen, the lanes
        // before `from` left out.
        const size_t start = size - 16;
        return stop_among(start, lanes_at(start) & (0xffffu << (from - start)));
    }
#endif
    for (; from + 8 <= size; from += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + from, 8);
        // Lanes in memory order: the lowest first on a little-endian machine, the highest on a big-endian one.
        for (std::uint64_t lanes = may_stop(word); lanes != 0;) {
            constexpr bool little = std::endian::native == std::endian::little;
            const int lane = (little ? std::countr_zero(lanes) : 63 - std::countl_zero(lanes)) / 8;
            const size_t offset = from + static_cast<size_t>(little ? lane : 7 - lane);
            if (stops_at(offset)) return offset;
            lanes &= ~(std::uint64_t{0xff} << (8 * lane));
        }
    }
    for (; from < size; ++from) {
        if (stops_at(from)) return from;
    }
    return size;
}

// The offset of the first byte from `from` on for which `is_stop` holds, or
// the text's size; `may_stop` as above.
template <class MayStop, class IsStop>
size_t find_stop(std::string_view text, size_t from, MayStop may_stop, IsStop is_stop) {
    return for_each_stop(text, from, may_stop, is_stop, [](size_t) { return false; });
}

}  // namespace nodra::byte_scan
