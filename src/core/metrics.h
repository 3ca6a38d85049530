#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http.h"

// What the service counts of its work, for the metrics listener. Every count
// is a relaxed atomic: a request pays a few uncontended increments, and a
// scrape reads each value on its own, without a moment when all agree.
namespace nodra::metrics {

// A value that only grows.
class Counter {
public:
    void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge {
public:
    void add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
    void set(std::int64_t n) { value_.store(n, std::memory_order_relaxed); }
    std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> value_{0};
};

// One more in a gauge for as long as it lives.
class Held {
public:
    explicit Held(Gauge& gauge) : gauge_(gauge) { gauge_.add(1); }
    ~Held() { gauge_.add(-1); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    Gauge& gauge_;
};

// The requests of one route: how many by status code, and how long they took.
class RouteRequests {
public:
    // The upper bounds of the duration buckets, in seconds.
    static constexpr std::array<double, 10> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                        0.05,   0.1,   0.5,    1,     5};

    explicit RouteRequests(std::string_view name) : name_(name) {}
    void observe(int status, std::chrono::steady_clock::duration took);

    std::string_view name() const { return name_; }
    std::uint64_t with_status(int status) const { return by_status_[status - kFirstStatus].value(); }
    // How many took at most kBuckets[i], each counted in its own bucket only.
    std::uint64_t in_bucket(size_t i) const { return buckets_[i].value(); }
    std::uint64_t count() const;
    double seconds_taken() const;

    static constexpr int kFirstStatus = 100, kLastStatus = 599;

private:
    std::string_view name_;
    std::array<Counter, kLastStatus - kFirstStatus + 1> by_status_;
    std::array<Counter, kBuckets.size() + 1> buckets_;  // the last: longer than any bound
    Counter nanoseconds_;
};

// Counts one request of a route when it goes out of scope, whichever way
// its handler ends: with the status of `reply` and the time since it was made.
class Observed {
public:
    Observed(RouteRequests& route, const http::ResponseWriter& reply)
        : route_(route), reply_(reply), start_(std::chrono::steady_clock::now()) {}
    ~Observed() { route_.observe(reply_.status(), std::chrono::steady_clock::now() - start_); }
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;

private:
    RouteRequests& route_;
    const http::ResponseWriter& reply_;
    const std::chrono::steady_clock::time_point start_;
};

struct Counts {
    RouteRequests status{"status"};
    RouteRequests access{"access"};
    RouteRequests catch_all{"catch_all"};
    Counter plates_sent;
    Counter plates_not_delivered;
    Counter plate_retries;
    Counter plates_dropped;
    Gauge plates_waiting;
    Counter captures_stored;
    Counter captures_failed;
    Gauge scans_waiting;
    Gauge open_connections;
};

// The process's counts.
Counts& counts();

// The counts in the Prometheus text exposition format 0.0.4, with the
// process's descriptors and a build_info gauge carrying `version`.
std::string exposition(std::string_view version);

// The Content-Type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace nodra::metrics
