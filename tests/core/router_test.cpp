#include "core/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nodra {
namespace {

TEST(CleanPath, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"a/b", "/a/b"},
        {"/api/v1/events/status", "/api/v1/events/status"},
        {"//api/v1/events/access", "/api/v1/events/access"},
        {"/a//b///c", "/a/b/c"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/../..", "/"},
        {"/../x/", "/x/"},
        {"/api/v1/events/status/", "/api/v1/events/status/"},
        {"/./", "/"},
        {"/a/../../b", "/b"},
        {"/.hidden/..x", "/.hidden/..x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_path(c.in), c.out) << "'" << c.in << "'";
        EXPECT_EQ(is_clean_path(c.in), c.in == c.out) << "'" << c.in << "'";
    }
}

// The quick test agrees with building the clean form on every path of up to
// six characters from an alphabet that makes all the cases.
TEST(CleanPath, QuickTestAgreesOnEveryShortPath) {
    const std::string alphabet = "/.a";
    std::vector<std::string> paths = {""};
    for (size_t length = 1, from = 0; length <= 6; ++length) {
        const size_t to = paths.size();
        for (size_t i = from; i < to; ++i) {
            for (char c : alphabet) paths.push_back(paths[i] + c);
        }
        from = to;
    }
    for (const std::string& p : paths) EXPECT_EQ(is_clean_path(p), clean_path(p) == p) << "'" << p << "'";
}

// A decoded path goes back into a URL escaped, so that it means the same path
// again: nothing in it can start a query, a fragment or an escape, or break
// the header it goes into.
TEST(EscapePath, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/api/v1/events/status", "/api/v1/events/status"},
        {"/a-b_c.d~e/!$&'()*+,;=:@", "/a-b_c.d~e/!$&'()*+,;=:@"},
        {"/a?b#c", "/a%3Fb%23c"},
        {"/50%", "/50%25"},
        {"/a b", "/a%20b"},
        {"/x\r\nSet-Cookie: y", "/x%0D%0ASet-Cookie:%20y"},
        {std::string("/nul\0", 5), "/nul%00"},
        {"/caf\xC3\xA9", "/caf%C3%A9"},
        {"/\"<>\\^`{|}\x7F", "/%22%3C%3E%5C%5E%60%7B%7C%7D%7F"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_path(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace nodra
