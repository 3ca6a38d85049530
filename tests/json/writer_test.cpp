/*
 * Checks the functions that append JSON strings and numbers to the end of a std::string. Strings
 * are quoted and escaped so that they can also stand in HTML, and bytes that aren't valid UTF-8
 * are replaced. Numbers get the shortest digits that identify the value in its own type, and
 * append_number returns false for a value JSON can't express.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "placements.h"

namespace nodra::json {
namespace {

TEST(AppendStringTest, EscapesAsJsonSafeForHtml) {
    struct Case {
        std::string text;
        std::string json;
    };
    for (const Case& c : {
             Case{"plain", R"("plain")"},
             Case{"q\"b\\s/", R"("q\"b\\s/")"},
             Case{"\n\r\t", R"("\n\r\t")"},
             Case{std::string("\x00\x08\x0C\x1F\x7F", 5), R"("\u0000\u0008\u000c\u001f)"
                                                          "\x7F\""},
             Case{"<a>&", R"("\u003ca\u003e\u0026")"},
             Case{"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
             Case{"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
             Case{"a\xFF"
                  "b\xE2\x82",
                  R"("a\ufffdb\ufffd\ufffd")"},
         }) {
        // Text already there must stay in front of what is appended.
        std::string out = "x";
        append_string(out, c.text);
        EXPECT_EQ(out, "x" + c.json);
    }
}

// Each escaped byte or character alone anywhere in texts long enough for a
// scan that tests many bytes at once, and ones near them passed as they are.
TEST(AppendStringTest, EscapesEachPieceAtEveryOffsetOfALongText) {
    // Pairs of a piece and its expected output. Those that map to themselves, such as ' and /,
    // catch a scan that escapes too much.
    const testing::Escapes escapes = testing::with_controls_as_u_escapes({
        {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\r", "\\r"}, {"\t", "\\t"},
        {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}, {"'", "'"}, {"/", "/"}, {"\x7F", "\x7F"},
        {"\xFF", "\\ufffd"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x80\xA8", "\\u2028"}, {"\xE2\x80\xA9", "\\u2029"},
    });
    testing::expect_escaped_at_every_offset(escapes, [](std::string_view text) {
        std::string out;
        append_string(out, text);
        // The expected pieces carry no quotes, so the enclosing pair is checked here and then
        // taken off.
        EXPECT_TRUE(out.size() >= 2 && out.front() == '"' && out.back() == '"') << out;
        return out.substr(1, out.size() - 2);
    });
}

TEST(AppendNumberTest, ShortestFormPlainBetweenOneMillionthAnd1e21) {
    struct Case {
        double value;
        std::string json;
    };
    // The form changes at both ends: 1e-6 is plain and 1e-7 has an exponent, 1e20 is plain and
    // 1e21 has one. Positive exponents carry a plus sign.
    for (const Case& c :
         {Case{0, "0"}, Case{0.1, "0.1"}, Case{-2.5, "-2.5"}, Case{123456789, "123456789"}, Case{1e-6, "0.000001"},
          Case{1e-7, "1e-7"}, Case{1.5e-10, "1.5e-10"}, Case{1e20, "100000000000000000000"}, Case{1e21, "1e+21"},
          Case{-1.25e300, "-1.25e+300"}, Case{12345678901234567e3, "12345678901234567000"}, Case{5e-324, "5e-324"},
          Case{0.30000000000000004, "0.30000000000000004"}}) {
        std::string out;
        EXPECT_TRUE(append_number(out, c.value));
        EXPECT_EQ(out, c.json);
    }
}

TEST(AppendNumberTest, FloatsUseTheirOwnShortestDigits) {
    struct Case {
        float value;
        std::string json;
    };
    // The nearest float to 123456789 is 123456792; the eight digits 12345679 are enough to
    // identify it, and a zero fills the last place. Widened to double first, 0.1f would come out
    // as 0.10000000149011612.
    for (const Case& c : {Case{0.1f, "0.1"}, Case{123456789.0f, "123456790"}, Case{36.6f, "36.6"}, Case{1e-7f, "1e-7"},
                          Case{1e21f, "1e+21"}, Case{3.4028235e38f, "3.4028235e+38"}}) {
        std::string out;
        EXPECT_TRUE(append_number(out, c.value));
        EXPECT_EQ(out, c.json);
    }
}

TEST(AppendNumberTest, NanAndInfinityCannotBeWritten) {
    // The "x" shows that a refused value leaves nothing behind, not even a part.
    std::string out = "x";
    EXPECT_FALSE(append_number(out, std::nan("")));
    EXPECT_FALSE(append_number(out, std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(append_number(out, -std::numeric_limits<float>::infinity()));
    EXPECT_EQ(out, "x");
}

}  // namespace
}  // namespace nodra::json
