#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/http.h"
#include "core/server.h"

namespace nodra {

// The metrics listener's address from the value of METRICS_LISTEN: an IPv4
// literal or a bracketed IPv6 one, a colon and a port from 1 to 65535
// ("127.0.0.1:9464", "[::1]:9464"). Returned as http::Server takes it; anything
// else is an error naming METRICS_LISTEN.
std::variant<std::string, Error> parse_metrics_listen(std::string_view value);

// The metrics listener's handler: GET (or HEAD) /metrics answers the counts
// (core/metrics.h) in the Prometheus text format; any other path is a 404,
// any other method on it a 405.
http::Handler MetricsHandler();

// How the metrics listener waits for its clients: as the main listener
// does, but a scrape's head is small, and one of more than 8 KiB is refused
// (431) rather than held.
http::ClientLimits MetricsClientLimits();

}  // namespace nodra
