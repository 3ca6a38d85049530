#include "routes.h"

#include "camera/capture.h"
#include "core/metrics.h"
#include "core/request_log.h"
#include "core/router.h"
#include "terminal/endpoints.h"

namespace nodra {

namespace {
// A table route and where its requests are counted.
struct CountedRoute {
    Route route;
    metrics::RouteRequests& counted;
};

const std::vector<CountedRoute>& routes() {
    static const std::vector<CountedRoute> table = {
        {{"Ping", "POST", "/api/v1/events/status", terminal::RequestStarus}, metrics::counts().status},
        {{"Ping", "POST", "/api/v1/events/access", terminal::RequestAccess}, metrics::counts().access},
    };
    return table;
}

// The camera's requests have no request log to count them.
http::Handler counted_catch_all() {
    return [](http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        co_await camera::RequestAll(r, w);
        metrics::counts().catch_all.observe(w.status(), std::chrono::steady_clock::now() - start);
    };
}
}  // namespace

http::Handler NewRouter() {
    std::vector<Route> rows;
    for (const auto& [row, counted] : routes()) {
        rows.push_back({row.Name, row.Method, row.Pattern, Logger(row.HandlerFunc, row.Name, &counted)});
    }
    return make_router(std::move(rows), counted_catch_all());
}

}  // namespace nodra
