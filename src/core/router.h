#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"

namespace nodra {

// One row of a route table: requests with exactly this method and path go
// to the handler.
struct Route {
    std::string Name;
    std::string Method;
    std::string Pattern;
    http::Handler HandlerFunc;
};

// The clean form of a request path: "/" for an empty path, a leading "/",
// runs of "/" collapsed, "." and ".." segments resolved (never above the
// root), a trailing "/" kept.
std::string clean_path(std::string_view path);
// Whether `path` is its own clean form, told without building that.
bool is_clean_path(std::string_view path);

// Routes a request: an unclean path is redirected (301) to its clean form;
// then the table rows are tried in order, where a path that differs from a
// row's path by one trailing "/" (more, or less when the row's path ends in
// "/") is redirected (301) to the row's path; every request no
// row takes goes to `fallback`, which therefore also sees other methods on
// the rows' paths. There is never a 404 or 405.
http::Handler make_router(std::vector<Route> rows, http::Handler fallback);

}  // namespace nodra
