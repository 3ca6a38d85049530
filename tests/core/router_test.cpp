#include "core/router.h"
#include "core/percent.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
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

// Escapes resolve in either case, "+" stays itself, and a "%" without two
// hexadecimal digits after it makes the path no path at all.
TEST(DecodePercent, Table) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"/api/v1/events/status", "/api/v1/events/status"},
        {"/a%20b+c", "/a b+c"},
        {"/%2f%2F%41%7e", "///A~"},
        {"/caf%C3%A9", "/caf\xC3\xA9"},
        {"/nul%00", std::string("/nul\0", 5)},
        {"/50%25", "/50%"},
        {"/%", std::nullopt},
        {"/%4", std::nullopt},
        {"/%4g", std::nullopt},
        {"/%%41", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string decoded = "left from before";
        const bool ok = decode_percent(c.in, decoded);
        EXPECT_EQ(ok, c.out.has_value()) << c.in;
        if (ok && c.out) {
            EXPECT_EQ(decoded, *c.out) << c.in;
        }
    }
}

// The parts of a request the router never reads.
class NoHeadersNoBody : public http::RequestSource {
public:
    std::optional<std::string_view> header(std::string_view) const override { return std::nullopt; }
    boost::asio::awaitable<http::Body> read_body(size_t) override { co_return http::Body{}; }
};

// A handler that answers with its own name, so a reply tells who served it.
http::Handler named(std::string name) {
    return [name](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        w.write(name);
        co_return;
    };
}

// Who served the request: the handler's name, or "301 " and the Location of
// a redirect, which must come without a body or a type.
std::string outcome(const http::Handler& router, std::string_view method, std::string_view target,
                    std::string_view decoded_path = {}) {
    const size_t query_at = target.find('?');
    const std::string_view path = decoded_path.empty() ? target.substr(0, query_at) : decoded_path;
    const std::string_view query = query_at == std::string_view::npos ? "" : target.substr(query_at + 1);
    NoHeadersNoBody source;
    http::Request request(source, method, target, path, query, "192.0.2.1:40000");
    http::ResponseWriter w;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, router(request, w), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    if (w.status() != 301) return w.body();
    EXPECT_TRUE(w.body().empty()) << target;
    EXPECT_FALSE(w.has_header("Content-Type")) << target;
    for (const auto& h : w.headers()) {
        if (h.name == "Location") return "301 " + h.value;
    }
    return "301 without Location";
}

// The service's table, with handlers that only say who they are.
TEST(MakeRouter, ServiceOutcomeTable) {
    const http::Handler router = make_router({{"Ping", "POST", "/api/v1/events/status", named("status")},
                                              {"Ping", "POST", "/api/v1/events/access", named("access")}},
                                             named("all"));
    struct Case {
        std::string method, target, outcome;
        std::string decoded_path = {};  // when the target holds escapes
    } cases[] = {
        {"POST", "/api/v1/events/status", "status"},
        {"POST", "/api/v1/events/access", "access"},
        {"POST", "/api/v1/events/status?a=1", "status"},
        // One trailing "/" more than a row: redirected to the row's path, query kept.
        {"POST", "/api/v1/events/status/", "301 /api/v1/events/status"},
        {"POST", "/api/v1/events/access/?a=1", "301 /api/v1/events/access?a=1"},
        // An unclean path: redirected to its clean form before any row is tried.
        {"POST", "//api/v1/events/access", "301 /api/v1/events/access"},
        {"POST", "/api/v1/events/./status?x=y", "301 /api/v1/events/status?x=y"},
        {"GET", "/api/v2/../v1/events/status", "301 /api/v1/events/status"},
        {"GET", "/a//b/", "301 /a/b/"},
        {"GET", "//a%3Fb?q=1", "301 /a%3Fb?q=1", "//a?b"},
        // Other methods on a row's path, with or without the "/", go to the catch-all.
        {"GET", "/api/v1/events/status", "all"},
        {"GET", "/api/v1/events/status/", "all"},
        {"PUT", "/api/v1/events/access", "all"},
        {"DELETE", "/api/v1/events/access/", "all"},
        {"HEAD", "/api/v1/events/status", "all"},
        {"OPTIONS", "/api/v1/events/status", "all"},
        {"post", "/api/v1/events/status", "all"},
        // Any other path, the rows' paths in other letter case or cut short included.
        {"POST", "/API/v1/events/status", "all"},
        {"POST", "/api/v1/events/statuses", "all"},
        {"POST", "/api/v1/events", "all"},
        {"POST", "/api/v1/events/status//", "301 /api/v1/events/status/"},
        {"POST", "/SendAlarmData", "all"},
        {"GET", "/rtscan", "all"},
        {"GET", "/", "all"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(router, c.method, c.target, c.decoded_path), c.outcome) << c.method << " " << c.target;
    }
}

// Rows in general: a method mismatch on one row leaves the request to later
// rows, and a row whose path ends in "/" takes the path without it as the
// twin that is redirected.
TEST(MakeRouter, LaterRowsAndPatternsEndingInASlash) {
    const http::Handler router = make_router({{"get", "GET", "/x", named("get x")},
                                              {"post", "POST", "/x", named("post x")},
                                              {"dir", "POST", "/dir/", named("dir")}},
                                             named("all"));
    struct Case {
        std::string method, target, outcome;
    } cases[] = {
        {"GET", "/x", "get x"},
        {"POST", "/x", "post x"},
        {"POST", "/x/", "301 /x"},
        {"PUT", "/x", "all"},
        {"POST", "/dir/", "dir"},
        {"POST", "/dir?a", "301 /dir/?a"},
        {"GET", "/dir", "all"},
        {"POST", "/dir/x", "all"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(router, c.method, c.target), c.outcome) << c.method << " " << c.target;
}

}  // namespace
}  // namespace nodra
