/*
 * Checks base64 both ways: byte strings against known texts and back, then texts that decoding
 * must refuse at an exact byte.
 */
#include "json/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace nodra::json::base64 {
namespace {

TEST(Base64Test, EncodesWithPaddingAndDecodesBack) {
    const std::string all = [] {
        std::string bytes;
        for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
        return bytes;
    }();
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The length 3 keeps the leading zero byte, at which a bare literal would end; FB FF splits
    // into 62, 63 and 60, which reaches both + and /.
    for (const Case& c : {Case{"", ""}, Case{"A", "QQ=="}, Case{"AB", "QUI="}, Case{"ABC", "QUJD"},
                          Case{std::string("\x00\x01\x02", 3), "AAEC"}, Case{"\xFB\xFF", "+/8="}}) {
        EXPECT_EQ(encode(c.bytes), c.text);
        const Decoded decoded = decode(c.text);
        EXPECT_FALSE(decoded.error) << c.text;
        EXPECT_EQ(decoded.bytes, c.bytes);
    }
    EXPECT_EQ(decode(encode(all)).bytes, all);
}

TEST(Base64Test, DecodingSkipsLineBreaksAndRefusesAnythingElseOutOfPlace) {
    // A break may split a group: QU and JD still join into ABC.
    EXPECT_EQ(decode("\r\nQU\nJD\r\nQQ==\n").bytes, "ABCA");
    struct Case {
        std::string text;
        size_t byte;
    };
    // An incomplete group is reported at its first byte, so QUJDQQ fails at 4; a misplaced
    // character at its own, so QQ=A fails at 3.
    for (const Case& c : {Case{"AAE", 0}, Case{"QUJDQQ", 4}, Case{"Q===", 1}, Case{"====", 0}, Case{"QQ=A", 3},
                          Case{"QQ==QUJD", 4}, Case{"QU JD", 2}, Case{"QUJD-_", 4}, Case{"QQ=", 0}}) {
        const Decoded decoded = decode(c.text);
        ASSERT_TRUE(decoded.error) << c.text;
        EXPECT_EQ(*decoded.error, "illegal base64 data at input byte " + std::to_string(c.byte)) << c.text;
    }
}

}  // namespace
}  // namespace nodra::json::base64
