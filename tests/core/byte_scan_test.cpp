#include "core/byte_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nodra::byte_scan {
namespace {

// A word test marks every lane it is meant to, whatever sits in the lanes
// below (little-endian: the bytes before it), and no other lane up to the
// first it is meant to.
TEST(ByteScan, WordTestsNeverMissALane) {
    for (int lane = 0; lane < 8; ++lane) {
        for (unsigned below : {0x00u, 0x7fu, 0x80u, 0xffu}) {
            for (unsigned b = 0; b < 256; ++b) {
                std::uint64_t word = 0x4141414141414141ULL;  // 'A' everywhere
                for (int i = 0; i < lane; ++i) word = (word & ~(0xffULL << (8 * i))) | (std::uint64_t{below} << (8 * i));
                word = (word & ~(0xffULL << (8 * lane))) | (std::uint64_t{b} << (8 * lane));
                const std::uint64_t bit = 0x80ULL << (8 * lane);
                // A lane is marked when its byte matches; when none below
                // matches, exactly then.
                const auto expect = [&](std::uint64_t lanes, bool matches, bool below_matches) {
                    if (matches || (lane > 0 && below_matches)) {
                        EXPECT_TRUE(!matches || (lanes & bit)) << lane << ' ' << b << ' ' << below;
                    } else {
                        EXPECT_FALSE(lanes & bit) << lane << ' ' << b << ' ' << below;
                    }
                };
                expect(lanes_below(word, 0x20), b < 0x20, below < 0x20);
                expect(lanes_equal(word, '"'), b == '"', below == '"');
                expect(lanes_high(word), b >= 0x80, false);
            }
        }
    }
}

#if defined(__SSE2__)
// The sixteen-byte tests mark exactly the lanes whose byte they name.
TEST(ByteScan, BlockTestsMarkExactlyTheirLanes) {
    const auto mask = [](__m128i lanes) { return static_cast<unsigned>(_mm_movemask_epi8(lanes)); };
    for (int lane = 0; lane < 16; ++lane) {
        for (unsigned b = 0; b < 256; ++b) {
            alignas(16) unsigned char bytes[16];
            for (auto& byte : bytes) byte = 'A';
            bytes[lane] = static_cast<unsigned char>(b);
            const __m128i block = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
            const unsigned bit = 1u << lane;
            const std::pair<unsigned, bool> cases[] = {
                {mask(lanes_below(block, 0x20)), b < 0x20},
                {mask(lanes_below(block, 0x0e)), b < 0x0e},
                {mask(lanes_equal(block, '"')), b == '"'},
                {mask(lanes_high(block)), b >= 0x80},
            };
            for (const auto& [marked, matches] : cases) EXPECT_EQ(marked, matches ? bit : 0u) << lane << ' ' << b;
        }
    }
}
#endif

// Texts long enough to pass through blocks of sixteen, words of eight and
// single bytes, with the stop at every offset.
TEST(ByteScan, FindsTheFirstStopAtEveryOffset) {
    const auto may_stop = [](auto w) { return lanes_equal(w, '"') | lanes_high(w); };
    const auto is_stop = [](unsigned char c) { return c == '"'; };
    for (size_t size = 0; size <= 56; ++size) {
        const std::string plain(size, 'x');
        EXPECT_EQ(find_stop(plain, 0, may_stop, is_stop), size);
        for (size_t at = 0; at < size; ++at) {
            std::string text = plain;
            text[at] = '"';
            // A byte the word test reports but that is no stop, just before it.
            if (at > 0) text[at - 1] = '\xe9';
            for (size_t from = 0; from <= at; ++from) EXPECT_EQ(find_stop(text, from, may_stop, is_stop), at) << size << ' ' << at;
            EXPECT_EQ(find_stop(text, at + 1, may_stop, is_stop), size);
        }
    }
}

// Every stop is met once, in order, also with bytes beside them that the
// word test reports but that are no stops; the walk ends where it is asked to.
TEST(ByteScan, MeetsEveryStopInOrder) {
    const auto may_stop = [](auto w) { return lanes_equal(w, '"') | lanes_high(w); };
    const auto is_stop = [](unsigned char c) { return c == '"'; };
    const auto stop_here = [](size_t) { return false; };
    for (size_t size = 2; size <= 56; ++size) {
        for (size_t first = 0; first < size; ++first) {
            for (size_t second = first + 1; second < size; ++second) {
                std::string text(size, 'x');
                for (size_t i = 0; i < size; i += 3) text[i] = '\xe9';
                text[first] = text[second] = '"';
                std::vector<size_t> met;
                const auto go_on = [&](size_t at) {
                    met.push_back(at);
                    return true;
                };
                EXPECT_EQ(for_each_stop(text, 0, may_stop, is_stop, go_on), size);
                EXPECT_EQ(met, (std::vector<size_t>{first, second})) << size << ' ' << first << ' ' << second;
                EXPECT_EQ(for_each_stop(text, 0, may_stop, is_stop, stop_here), first);
                EXPECT_EQ(for_each_stop(text, first + 1, may_stop, is_stop, stop_here), second);
            }
        }
    }
}

}  // namespace
}  // namespace nodra::byte_scan
