/*
 * Checks the address the metrics listener is to use and answers its requests with the current
 * counts. The handler keeps no state of its own: each accepted request asks for a fresh
 * exposition.
 */
#include "metrics_listener.h"

#include "core/authority.h"
#include "core/metrics.h"

namespace nodra {

std::variant<std::string, Error> parse_metrics_listen(std::string_view value) {
    const auto invalid = [&] {
        return Error("invalid METRICS_LISTEN \"" + std::string(value) +
                     "\": want an IP address and a port from 1 to 65535, such as 127.0.0.1:9464 or [::1]:9464");
    };
    const auto authority = parse_authority(value);
    // Host names are refused even when well formed, and so is an address without a port.
    if (!authority || authority->kind == Authority::Kind::name || !authority->port) return invalid();
    return authority->host + ":" + std::to_string(*authority->port);
}

http::Handler MetricsHandler() {
    return [](http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        // The path is tested first, so a POST elsewhere gets 404, not 405.
        if (r.path() != "/metrics") {
            http::write_error(w, 404, "404 page not found");
        } else if (r.method() != "GET" && r.method() != "HEAD") {
            w.set_header("Allow", "GET, HEAD");
            http::write_error(w, 405, "405 method not allowed");
        } else {
            w.set_header("Content-Type", metrics::kContentType);
            w.write(metrics::exposition(NODRA_SERVER_VERSION));
        }
        co_return;
    };
}

http::ClientLimits MetricsClientLimits() { return {.head_bytes = 8 << 10}; }

}  // namespace nodra
