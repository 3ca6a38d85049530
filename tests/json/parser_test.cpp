#include "json/parser.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace nodra::json {
namespace {

using K = Failure::Kind;

struct Malformed {
    std::string text;
    bool went_on;
    K kind;
    size_t position;  // syntax errors only
};

TEST(ParseTest, MalformedInputFailsWithKindAndPosition) {
    const Malformed cases[] = {
        // Syntax errors: the 1-based index of the byte where the error shows.
        Malformed{R"({"a":1,})", false, K::syntax, 8}, Malformed{R"({"a" 1})", false, K::syntax, 6},
        Malformed{"[1 2]", false, K::syntax, 4}, Malformed{"{\"a\":\"\x01\"}", false, K::syntax, 7},
        Malformed{"[\"a\tb\"]", false, K::syntax, 4}, Malformed{R"("\u12")", false, K::syntax, 6},
        Malformed{R"("\q")", false, K::syntax, 3}, Malformed{"[01]", false, K::syntax, 3},
        Malformed{"tru1", false, K::syntax, 4}, Malformed{"-x", false, K::syntax, 2},
        Malformed{"[-]", false, K::syntax, 3}, Malformed{"[1.]", false, K::syntax, 4},
        Malformed{"[1e]", false, K::syntax, 4}, Malformed{"[1e+]", false, K::syntax, 5},
        Malformed{"[1,]", false, K::syntax, 4}, Malformed{"{,}", false, K::syntax, 2},
        Malformed{R"({"a":1 "b":2})", false, K::syntax, 8}, Malformed{"  }", false, K::syntax, 3},
        Malformed{"\xEF\xBB\xBF{}", false, K::syntax, 1},
        // A syntax error within the held bytes wins over the limit.
        Malformed{R"({"a" 1)", true, K::syntax, 6},
        // The held bytes end inside the value.
        Malformed{R"({"a":)", false, K::early_end, 0}, Malformed{R"({"a":)", true, K::too_large, 0},
        Malformed{R"({"a":"b)", false, K::early_end, 0}, Malformed{R"("\u00)", false, K::early_end, 0},
        Malformed{"-", false, K::early_end, 0}, Malformed{"1.", false, K::early_end, 0},
        Malformed{"1e", false, K::early_end, 0}, Malformed{"tr", false, K::early_end, 0},
        Malformed{"[1", true, K::too_large, 0},
        // A top-level scalar that reaches the end of what is held might go on.
        Malformed{"123", true, K::too_large, 0}, Malformed{R"("abc")", true, K::too_large, 0},
        Malformed{"true", true, K::too_large, 0},
        // No value at all.
        Malformed{"", false, K::empty, 0}, Malformed{"   ", false, K::empty, 0},
        Malformed{" \t\r\n", false, K::empty, 0}, Malformed{"   ", true, K::too_large, 0}};
    for (const Malformed& c : cases) {
        SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(c.text) << " went_on " << c.went_on);
        const Parsed parsed = parse(c.text, c.went_on);
        ASSERT_TRUE(parsed.failure);
        EXPECT_EQ(parsed.failure->kind, c.kind);
        EXPECT_EQ(parsed.failure->position, c.position);
    }
}

TEST(ParseTest, NodesHoldKindsValuesAndOffsets) {
    const std::string text = R"( {"a":[1,-2.5e3,true,null],"b":{"c":"d\u00e9"},"a":false} )";
    // The result owns what its nodes point into: the text it was read from
    // may go, and the result may move.
    Parsed moved = [&] {
        std::string copy = text;
        Parsed p = parse(copy, false);
        copy.assign(copy.size(), 'x');
        return p;
    }();
    const Parsed parsed = std::move(moved);
    ASSERT_FALSE(parsed.failure);
    const Node& root = parsed.value;
    EXPECT_EQ(root.kind, Kind::object);
    EXPECT_EQ(root.start, 1u);
    EXPECT_EQ(root.end, text.size() - 1);
    EXPECT_TRUE(root.items().empty());
    ASSERT_EQ(root.members().size(), 3u);  // a repeated key is kept
    EXPECT_EQ(root.members()[0].key, "a");
    const Node& list = root.members()[0];
    EXPECT_EQ(list.kind, Kind::array);
    EXPECT_TRUE(list.members().empty());
    ASSERT_EQ(list.items().size(), 4u);
    EXPECT_EQ(list.items()[0].text, "1");
    EXPECT_EQ(list.items()[1].kind, Kind::number);
    EXPECT_EQ(list.items()[1].text, "-2.5e3");
    EXPECT_EQ(text.substr(list.items()[1].start, list.items()[1].end - list.items()[1].start), "-2.5e3");
    EXPECT_TRUE(list.items()[2].boolean);
    EXPECT_TRUE(list.items()[3].is_null());
    EXPECT_EQ(root.members()[1].members()[0].key, "c");
    EXPECT_EQ(root.members()[1].members()[0].text, "d\xC3\xA9");
    EXPECT_EQ(root.members()[2].key, "a");
    EXPECT_EQ(root.members()[2].kind, Kind::boolean);
    EXPECT_FALSE(root.members()[2].boolean);
}

// Containers nested in containers keep their own children apart.
TEST(ParseTest, NestedContainersKeepTheirChildren) {
    const Parsed parsed = parse(R"([[1,[2,3]],{"k":[4],"l":{}},[],5])", false);
    ASSERT_FALSE(parsed.failure);
    const auto top = parsed.value.items();
    ASSERT_EQ(top.size(), 4u);
    ASSERT_EQ(top[0].items().size(), 2u);
    EXPECT_EQ(top[0].items()[0].text, "1");
    ASSERT_EQ(top[0].items()[1].items().size(), 2u);
    EXPECT_EQ(top[0].items()[1].items()[1].text, "3");
    ASSERT_EQ(top[1].members().size(), 2u);
    EXPECT_EQ(top[1].members()[0].items()[0].text, "4");
    EXPECT_EQ(top[1].members()[1].key, "l");
    EXPECT_TRUE(top[1].members()[1].members().empty());
    EXPECT_TRUE(top[2].items().empty());
    EXPECT_EQ(top[3].text, "5");
}

TEST(ParseTest, TextsAreViewsOfACopyOrOfTheTextItself) {
    const std::string text = R"({"plain":"ab","escaped":"a\nb","n":12})";
    const auto inside = [](std::string_view part, const std::string& whole) {
        return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
    };
    const Parsed copied = parse(text, false);
    const Parsed in_place = parse(text, false, Text::in_place);
    ASSERT_FALSE(copied.failure);
    ASSERT_FALSE(in_place.failure);
    const auto a = copied.value.members();
    const auto b = in_place.value.members();
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(a[i].key, b[i].key);
        EXPECT_EQ(a[i].text, b[i].text);
        EXPECT_EQ(a[i].start, b[i].start);
        EXPECT_EQ(a[i].end, b[i].end);
    }
    EXPECT_EQ(b[1].text, "a\nb");
    // Plain texts and number literals are views; a decoded string is a copy either way.
    for (size_t i : {0u, 2u}) {
        EXPECT_FALSE(inside(a[i].text, text));
        EXPECT_TRUE(inside(b[i].text, text));
        EXPECT_TRUE(inside(b[i].key, text));
    }
    EXPECT_FALSE(inside(b[1].text, text));
}

TEST(ParseTest, TopLevelValueEndsWhereTheNextValueBegins) {
    // "01": the value is 0 and a second value follows; that is for has_more to tell.
    const Parsed parsed = parse("01", false);
    ASSERT_FALSE(parsed.failure);
    EXPECT_EQ(parsed.value.text, "0");
    EXPECT_EQ(parsed.value.end, 1u);
    // Followed by a blank, a held top-level scalar is complete even when the body goes on.
    const Parsed spaced = parse("123 ", true);
    ASSERT_FALSE(spaced.failure);
    EXPECT_EQ(spaced.value.end, 3u);
    // A container is complete at its closing bracket.
    EXPECT_FALSE(parse("[]", true).failure);
}

struct Decoding {
    std::string literal;
    std::string text;
};

TEST(ParseTest, StringsAreDecoded) {
    const Decoding cases[] = {Decoding{R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
                              Decoding{R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
                              Decoding{R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
                              // Surrogates on their own become U+FFFD; what follows is read afresh.
                              Decoding{R"("\ud83dx")", "\xEF\xBF\xBDx"}, Decoding{R"("\ude00")", "\xEF\xBF\xBD"},
                              Decoding{R"("\ud83d\u0041")",
                                       "\xEF\xBF\xBD"
                                       "A"},
                              Decoding{R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
                              // Raw UTF-8 is kept; each byte that is not part of it becomes U+FFFD.
                              Decoding{"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
                              Decoding{"\"a\xFF"
                                       "b\"",
                                       "a\xEF\xBF\xBD"
                                       "b"},
                              Decoding{"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                              Decoding{"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                              Decoding{"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"}, Decoding{"\"\x7F\"", "\x7F"}};
    for (const Decoding& c : cases) {
        const Parsed parsed = parse(c.literal, false);
        ASSERT_FALSE(parsed.failure) << testing::PrintToString(c.literal);
        EXPECT_EQ(parsed.value.text, c.text) << testing::PrintToString(c.literal);
    }
}

// The end of a string is looked for sixteen bytes at a time, the last block
// of a text being the one that ends with it, and by words in texts shorter
// than a block: strings of every length, at every place near either end of
// the text, end where they end, and a byte that needs care is found wherever
// it lies in them.
TEST(ParseTest, StringsEndAndBytesThatNeedCareAreFoundAtEveryPlace) {
    for (const std::string prefix : {"[", "[1,2,3,4,5,6,7,"}) {
        for (const std::string suffix : {"]", "] \n"}) {
            for (size_t n = 0; n <= 40; ++n) {
                const std::string plain(n, 'a');
                const size_t first = prefix.size() + 1;  // offset of the string's first byte
                const auto text_with = [&](const std::string& content) {
                    return prefix + '"' + content + '"' + suffix;
                };
                SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(text_with(plain)));
                const Parsed parsed = parse(text_with(plain), false);
                ASSERT_FALSE(parsed.failure);
                EXPECT_EQ(parsed.value.items().back().text, plain);
                EXPECT_EQ(parsed.value.items().back().end, first + n + 1);
                EXPECT_EQ(parse(text_with(plain).substr(0, first + n), false).failure->kind, K::early_end);
                for (size_t i = 0; i < n; ++i) {
                    SCOPED_TRACE(testing::Message() << "at " << i);
                    std::string content = plain;
                    content[i] = '\x01';
                    const Parsed control = parse(text_with(content), false);
                    ASSERT_TRUE(control.failure);
                    EXPECT_EQ(control.failure->kind, K::syntax);
                    EXPECT_EQ(control.failure->position, first + i + 1);
                    content[i] = '"';  // ends the string early: what follows is no element
                    const Parsed quote = parse(text_with(content), false);
                    ASSERT_TRUE(quote.failure);
                    EXPECT_EQ(quote.failure->position, first + i + 2);
                    content[i] = '\xFF';
                    const Parsed bad = parse(text_with(content), false);
                    ASSERT_FALSE(bad.failure);
                    EXPECT_EQ(bad.value.items().back().text,
                              plain.substr(0, i) + "\xEF\xBF\xBD" + plain.substr(i + 1));
                    if (i + 1 < n) {
                        content[i] = '\\';
                        content[i + 1] = 'n';
                        const Parsed escaped = parse(text_with(content), false);
                        ASSERT_FALSE(escaped.failure);
                        EXPECT_EQ(escaped.value.items().back().text, plain.substr(0, i) + "\n" + plain.substr(i + 2));
                    }
                }
            }
        }
    }
    // A string as the whole text, shorter than a block or not.
    for (size_t n = 0; n <= 20; ++n) {
        const std::string plain(n, 'b');
        const Parsed parsed = parse('"' + plain + '"', false);
        ASSERT_FALSE(parsed.failure) << n;
        EXPECT_EQ(parsed.value.text, plain);
        EXPECT_EQ(parse('"' + plain, false).failure->kind, K::early_end) << n;
    }
}

// Compact text takes shorter paths than text with blanks: a blank at each
// place of a compact text leaves the value as it is (offsets after it one
// further on), goes into a string's text (a space; the other blanks are
// control bytes there), or breaks a number or literal at the blank; and every
// text cut short of its end ends early.
TEST(ParseTest, ABlankAtEveryPlaceOfACompactText) {
    const std::string compact = R"({"a":[1,true,null,"b",{},[]],"c":{"d":-2,"e":false},"f":"g"})";
    // Kinds, texts, keys and offsets of a value and all below it, offsets
    // given back as in the text without the blank at `blank`.
    const auto describe = [](const Node& node, size_t blank) {
        const auto original = [blank](size_t offset) { return offset > blank ? offset - 1 : offset; };
        std::string out;
        const auto walk = [&](const Node& n, const auto& self) -> void {
            out += std::to_string(static_cast<int>(n.kind)) + std::string(n.key) + ':' + std::string(n.text) + '@' +
                   std::to_string(original(n.start)) + '-' + std::to_string(original(n.end)) + '(';
            for (const Node& child : n.kind == Kind::object ? n.members() : n.items()) self(child, self);
            out += ')';
        };
        walk(node, walk);
        return out;
    };
    const Parsed expected = parse(compact, false);
    ASSERT_FALSE(expected.failure);
    const std::string want = describe(expected.value, compact.size() + 1);
    for (size_t i = 0; i <= compact.size(); ++i) {
        const char blank = " \t\r\n"[i % 4];
        const std::string text = compact.substr(0, i) + blank + compact.substr(i);
        SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(text));
        const Parsed parsed = parse(text, false);
        const bool in_string = std::count(compact.begin(), compact.begin() + i, '"') % 2 == 1;
        const bool in_word = i > 0 && i < compact.size() && std::isalnum(static_cast<unsigned char>(compact[i])) &&
                             (std::isalnum(static_cast<unsigned char>(compact[i - 1])) || compact[i - 1] == '-');
        // A tab, carriage return or line feed in a string is a control byte there.
        if ((in_word && !in_string) || (in_string && blank != ' ')) {
            ASSERT_TRUE(parsed.failure);
            EXPECT_EQ(parsed.failure->kind, K::syntax);
            EXPECT_EQ(parsed.failure->position, i + 1);
            continue;
        }
        ASSERT_FALSE(parsed.failure);
        std::string got = describe(parsed.value, i);
        if (in_string) got.erase(got.find(blank), 1);
        EXPECT_EQ(got, want);
        // Cut anywhere before the closing brace.
        const size_t brace = text.rfind('}');
        for (size_t cut = 0; cut <= brace; ++cut) {
            const Parsed cut_short = parse(text.substr(0, cut), false);
            ASSERT_TRUE(cut_short.failure) << cut;
            EXPECT_EQ(cut_short.failure->kind, cut == 0 || (cut == 1 && i == 0) ? K::empty : K::early_end) << cut;
        }
    }
}

TEST(ParseTest, NestingIsBoundedAtTheBracketThatGoesTooDeep) {
    const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
    EXPECT_FALSE(parse(deepest, false).failure);

    const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
    const Parsed parsed = parse(too_deep, false);
    ASSERT_TRUE(parsed.failure);
    EXPECT_EQ(parsed.failure->kind, K::syntax);
    EXPECT_EQ(parsed.failure->position, kMaxDepth + 1);
}

// However deep a text nests, reading it takes no more of the call stack:
// the deepest allowed text is read on a thread with a 128 KiB stack.
TEST(ParseTest, NestingTakesNoCallStack) {
    struct Job {
        std::string text = std::string(kMaxDepth / 2, '[') + "{\"a\":" + std::string(kMaxDepth / 2 - 1, '[') +
                           std::string(kMaxDepth / 2 - 1, ']') + "}" + std::string(kMaxDepth / 2, ']');
        bool failed = true;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 << 10);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      auto* j = static_cast<Job*>(arg);
                      j->failed = parse(j->text, false).failure.has_value();
                      return nullptr;
                  },
                  &job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_FALSE(job.failed);
}

TEST(HasMoreTest, OnlyBlanksToTheEndOfAFinishedBodyIsNothingMore) {
    struct Case {
        std::string held;
        bool went_on;
        bool more;
    };
    for (const Case& c : {Case{"{}", false, false}, Case{"{} \r\n\t", false, false}, Case{"{}", true, true},
                          Case{"{}   ", true, true}, Case{"{}{}", false, true}, Case{"{} x", false, true}}) {
        const Parsed parsed = parse(c.held, c.went_on);
        ASSERT_FALSE(parsed.failure) << c.held;
        EXPECT_EQ(has_more(c.held, parsed.value.end, c.went_on), c.more) << c.held << " went_on=" << c.went_on;
    }
}

TEST(ParseTextTest, AnythingButBlanksAfterTheValueIsASyntaxError) {
    EXPECT_FALSE(parse_text(" {} \n").failure);
    const Parsed parsed = parse_text("{} x");
    ASSERT_TRUE(parsed.failure);
    EXPECT_EQ(parsed.failure->kind, K::syntax);
    EXPECT_EQ(parsed.failure->position, 4u);
    EXPECT_EQ(parse_text(R"({"a":)").failure->kind, K::early_end);
}

}  // namespace
}  // namespace nodra::json
