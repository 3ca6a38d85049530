/*
 * Builds the request handler from a fixed table: each row's handler is wrapped in logging and tied
 * to its own counter before the router takes it, with the camera capture as fallback.
 */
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

}  // namespace

http::Handler NewRouter() {
    std::vector<Route> rows;
    for (const auto& [row, counted] : routes()) {
        // The pointer is to the counter in the metrics counts, not to the table's row.
        rows.push_back({row.Name, row.Method, row.Pattern, Logger(row.HandlerFunc, row.Name, &counted)});
    }
    return make_router(std::move(rows), camera::RequestAll);
}

}  // namespace nodra
