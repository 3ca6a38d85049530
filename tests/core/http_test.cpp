#include "core/http.h"

#include <gtest/gtest.h>

#include <string>

#include "placements.h"

namespace nodra::http {
namespace {

// A CR, LF or NUL anywhere in a long value becomes a space, and the bytes
// near them below a space stay as they are: the value's scan tests many bytes
// at once, and only a text this long takes that way.
TEST(ReplyHeaders, ValueBytesThatWouldBreakTheLineBecomeSpacesAtEveryOffset) {
    const std::string bytes("\r\n\0\t\x0b\x0c\x0e\x01", 8);
    for (const char byte : bytes) {
        const bool breaks_line = byte == '\r' || byte == '\n' || byte == '\0';
        for (const auto& placement : testing::placements(std::string_view(&byte, 1))) {
            ResponseWriter w;
            w.set_header("X-Value", placement.text);
            std::string value = placement.text;
            if (breaks_line) value[placement.at] = ' ';
            EXPECT_EQ(w.header_lines(), "X-Value: " + value + "\r\n")
                << "byte " << int(byte) << " at " << placement.at;
        }
    }
}

// A name with a byte that is no visible ASCII, or a colon, anywhere in it is
// left out; one of visible ASCII is kept.
TEST(ReplyHeaders, NamesWithAByteOutOfPlaceAtAnyOffsetAreLeftOut) {
    std::string bytes(":\x7f\x80\xff -!~", 8);
    for (int byte = 0; byte < 0x20; ++byte) bytes.push_back(static_cast<char>(byte));
    for (const char byte : bytes) {
        const bool kept = byte == '-' || byte == '!' || byte == '~';
        for (const auto& placement : testing::placements(std::string_view(&byte, 1))) {
            ResponseWriter w;
            w.set_header(placement.text, "1");
            EXPECT_EQ(w.header_lines(), kept ? placement.text + ": 1\r\n" : "")
                << "byte " << int(static_cast<unsigned char>(byte)) << " at " << placement.at;
        }
    }
}

}  // namespace
}  // namespace nodra::http
