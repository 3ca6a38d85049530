#include "core/router.h"

#include "core/percent.h"

namespace nodra {

bool is_clean_path(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    for (size_t slash = 0; slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        const std::string_view rest = path.substr(slash + 1);
        if (rest.starts_with('/') || rest == "." || rest.starts_with("./") || rest == ".." || rest.starts_with("../")) {
            return false;
        }
    }
    return true;
}

std::string clean_path(std::string_view path) {
    if (path.empty()) return "/";
    std::vector<std::string_view> segments;
    size_t i = 0;
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(i, end - i);
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        i = end + 1;
    }
    std::string clean;
    clean.reserve(path.size() + 1);
    for (auto seg : segments) clean.append("/").append(seg);
    if (clean.empty()) return "/";
    if (path.back() == '/') clean.push_back('/');
    return clean;
}

namespace {

void redirect(http::ResponseWriter& w, std::string location, std::string_view query) {
    if (!query.empty()) location.append("?").append(query);
    w.set_header("Location", location);
    w.write_header(301);
}

// A reply that is complete once written: nothing to wait for.
boost::asio::awaitable<void> done() { co_return; }

struct Table {
    std::vector<Route> rows;
    http::Handler fallback;

    // Not a coroutine itself: it hands back the chosen handler's own
    // coroutine, which saves a layer on every request.
    boost::asio::awaitable<void> serve(http::Request& r, http::ResponseWriter& w) const {
        const std::string_view path = r.path();
        if (!is_clean_path(path)) {
            // The path was decoded: escaped again, a "?" or "#" in it stays
            // part of the path, and nothing in it can break the header.
            redirect(w, escape_path(clean_path(path)), r.raw_query());
            return done();
        }
        for (const auto& row : rows) {
            if (r.method() != row.Method) continue;
            if (path == row.Pattern) return row.HandlerFunc(r, w);
            // Strict slash: the pattern with one trailing "/" more or less
            // matches too, and is answered with a redirect to the pattern.
            bool pattern_slash = !row.Pattern.empty() && row.Pattern.back() == '/';
            const std::string_view longer = pattern_slash ? std::string_view(row.Pattern) : path;
            const std::string_view shorter = pattern_slash ? path : std::string_view(row.Pattern);
            bool slash_twin = longer.size() == shorter.size() + 1 && longer.back() == '/' && longer.starts_with(shorter);
            if (slash_twin) {
                redirect(w, row.Pattern, r.raw_query());
                return done();
            }
        }
        return fallback(r, w);
    }
};

}  // namespace

http::Handler make_router(std::vector<Route> rows, http::Handler fallback) {
    auto table = std::make_shared<const Table>(Table{std::move(rows), std::move(fallback)});
    return [table](http::Request& r, http::ResponseWriter& w) { return table->serve(r, w); };
}

}  // namespace nodra
