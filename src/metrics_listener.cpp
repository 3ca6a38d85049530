#include "metrics_listener.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "core/metrics.h"

namespace nodra {

std::variant<std::string, Error> parse_metrics_listen(std::string_view value) {
    const auto invalid = [&] {
        return Error("invalid METRICS_LISTEN \"" + std::string(value) +
                     "\": want an IP address and a port from 1 to 65535, such as 127.0.0.1:9464 or [::1]:9464");
    };
    const size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    std::string_view host = value.substr(0, colon);
    const std::string_view port_text = value.substr(colon + 1);
    unsigned port = 0;
    const auto [end, failed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (failed != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) return invalid();
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec || address.is_v6() != bracketed) return invalid();
    return std::string(host) + ":" + std::string(port_text);
}

http::Handler MetricsHandler() {
    return [](http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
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
