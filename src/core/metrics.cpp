/*
 * Counts handled requests and other server events, and writes the totals as text in the Prometheus
 * exposition format. Each finished request goes through observe(), which adds to a status counter,
 * a time sum and one duration bucket of its route. The routes and the other counters live in the
 * one object that counts() returns. exposition() reads that object on demand, counter by counter,
 * so values in one reply may be moments apart. It adds the process's descriptor figures, which are
 * read from the system at that time.
 */
#include "core/metrics.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>

namespace nodra::metrics {

void RouteRequests::observe(int status, std::chrono::steady_clock::duration took) {
    if (status == 0) status = 200;  // a reply without a status goes out as 200
    // A status outside the range is counted under the nearest end of it, which keeps the index
    // below inside by_status_.
    status = std::clamp(status, kFirstStatus, kLastStatus);
    by_status_[status - kFirstStatus].add();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    // Summed as whole nanoseconds, so no rounding error builds up; seconds_taken() converts to
    // seconds only when read.
    nanoseconds_.add(static_cast<std::uint64_t>(ns));
    const double seconds = static_cast<double>(ns) / 1e9;
    // The first bound not below the time, so a bound includes its own value, as "le" demands. With
    // bounds 0.1 and 0.5, a time of 0.1 gives index 0, 0.3 gives 1, and 2 gives 2, the extra
    // bucket past the last bound. kBuckets must stay in ascending order for this search.
    const size_t bucket = std::lower_bound(kBuckets.begin(), kBuckets.end(), seconds) - kBuckets.begin();
    buckets_[bucket].add();
}

// Needs no counter of its own, because observe() adds to exactly one bucket per request.
std::uint64_t RouteRequests::count() const {
    std::uint64_t n = 0;
    for (const Counter& bucket : buckets_) n += bucket.value();
    return n;
}

double RouteRequests::seconds_taken() const { return static_cast<double>(nanoseconds_.value()) / 1e9; }

Counts& counts() {
    // Built on the first call, which the language makes safe between threads; every caller then
    // shares it.
    static Counts process;
    return process;
}

namespace {

// The shortest text that reads back as `value`: "0.0005", not "0.00050000000000000001".
std::string number(double value) {
    char text[400];  // room for any double written out in full
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
    // to_chars writes no terminating null, so the string is made from the two ends.
    return std::string(text, end);
}

// The HELP and TYPE lines must come once per metric name, ahead of its samples.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Takes `labels` already formatted as name="value" pairs and escapes nothing; with none, the
// braces are left out.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
    out.append(name);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.append(" ").append(value).append("\n");
}

void single(std::string& out, std::string_view name, std::string_view type, std::string_view help, double value) {
    family(out, name, type, help);
    sample(out, name, "", number(value));
}

void requests(std::string& out, std::initializer_list<const RouteRequests*> routes) {
    constexpr std::string_view kTotal = "nodra_server_http_requests_total";
    family(out, kTotal, "counter", "HTTP requests on the main port, by route and status code.");
    for (const RouteRequests* route : routes) {
        for (int status = RouteRequests::kFirstStatus; status <= RouteRequests::kLastStatus; ++status) {
            const std::uint64_t n = route->with_status(status);
            // Only statuses that have occurred get a line, which keeps the output short.
            if (n == 0) continue;
            const std::string labels =
                "route=\"" + std::string(route->name()) + "\",code=\"" + std::to_string(status) + "\"";
            sample(out, kTotal, labels, std::to_string(n));
        }
    }
    constexpr std::string_view kDuration = "nodra_server_http_request_duration_seconds";
    family(out, kDuration, "histogram", "Time from a request's head to its reply being made, by route.");
    for (const RouteRequests* route : routes) {
        const std::string label = "route=\"" + std::string(route->name()) + "\"";
        std::uint64_t cumulative = 0;
        for (size_t i = 0; i < RouteRequests::kBuckets.size(); ++i) {
            // Buckets are stored apart but exposed as running totals: stored counts of 3, 2 and 1
            // are written as 3, 5 and 6.
            cumulative += route->in_bucket(i);
            sample(out, std::string(kDuration) + "_bucket", label + ",le=\"" + number(RouteRequests::kBuckets[i]) + "\"",
                   std::to_string(cumulative));
        }
        // Read once more, after the buckets: +Inf and _count agree and are at least the last bucket.
        cumulative += route->in_bucket(RouteRequests::kBuckets.size());
        sample(out, std::string(kDuration) + "_bucket", label + ",le=\"+Inf\"", std::to_string(cumulative));
        sample(out, std::string(kDuration) + "_sum", label, number(route->seconds_taken()));
        sample(out, std::string(kDuration) + "_count", label, std::to_string(cumulative));
    }
}

// Descriptors open now, /proc/self/fd's own included; -1 when it cannot be read.
double open_descriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    double n = 0;
    while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    // Closing the directory also releases the descriptor that the count included.
    closedir(dir);
    return n;
}

}  // namespace

std::string exposition(std::string_view version) {
    const Counts& c = counts();
    std::string out;
    out.reserve(8192);
    requests(out, {&c.status, &c.access, &c.catch_all});
    single(out, "nodra_server_plates_sent_total", "counter", "Plate events the plate receiver answered.",
           c.plates_sent.value());
    single(out, "nodra_server_plates_not_delivered_total", "counter",
           "Plate events whose first attempt got no answer from the plate receiver.", c.plates_not_delivered.value());
    single(out, "nodra_server_plate_retries_total", "counter", "Attempts of the outbox to deliver a waiting plate event.",
           c.plate_retries.value());
    single(out, "nodra_server_plates_dropped_total", "counter",
           "Plate events the outbox gave up: older than the retry window, or past its size.", c.plates_dropped.value());
    single(out, "nodra_server_plates_waiting", "gauge", "Plate events kept in the outbox: under their first attempt or waiting for a retry.",
           c.plates_waiting.value());
    single(out, "nodra_server_captures_stored_total", "counter", "Camera request bodies stored in the capture file.",
           c.captures_stored.value());
    single(out, "nodra_server_captures_failed_total", "counter",
           "Camera request bodies that could not be stored in the capture file.", c.captures_failed.value());
    single(out, "nodra_server_scans_waiting", "gauge", "Scan requests waiting for their reply.", c.scans_waiting.value());
    single(out, "nodra_server_open_connections", "gauge", "Client connections open, on both listeners.",
           c.open_connections.value());
    single(out, "process_open_fds", "gauge", "Number of open file descriptors.", open_descriptors());
    rlimit limit{};
    // With no limit set, or when it cannot be read, the gauge shows -1.
    const bool limited = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    single(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
           limited ? static_cast<double>(limit.rlim_cur) : -1);
    family(out, "nodra_server_build_info", "gauge", "The running build; always 1.");
    sample(out, "nodra_server_build_info", "version=\"" + std::string(version) + "\"", "1");
    return out;
}

}  // namespace nodra::metrics
