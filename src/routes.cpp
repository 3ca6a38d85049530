#include "routes.h"

#include "camera/capture.h"
#include "core/request_log.h"
#include "core/router.h"
#include "terminal/endpoints.h"

namespace nodra {

namespace {
const std::vector<Route>& routes() {
    static const std::vector<Route> table = {
        {"Ping", "POST", "/api/v1/events/status", terminal::RequestStarus},
        {"Ping", "POST", "/api/v1/events/access", terminal::RequestAccess},
    };
    return table;
}
}  // namespace

http::Handler NewRouter() {
    std::vector<Route> rows;
    for (const auto& row : routes()) {
        rows.push_back({row.Name, row.Method, row.Pattern, Logger(row.HandlerFunc, row.Name)});
    }
    return make_router(std::move(rows), camera::RequestAll);
}

}  // namespace nodra
