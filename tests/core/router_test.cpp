#include "core/router.h"

#include <gtest/gtest.h>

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
    for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.out) << "'" << c.in << "'";
}

}  // namespace
}  // namespace nodra
