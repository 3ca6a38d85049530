#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <thread>

namespace nodra::testing {

// Posts status events at a steady rate, each on a connection of its own, on
// a thread of its own, and counts how each exchange ended. A client waits up
// to `patience` for its reply, long enough to span a restart.
class EventLoad {
public:
    struct Counts {
        int sent = 0;
        int answered = 0;  // a 200 reply
        int refused = 0;   // the connection was refused
        int failed = 0;    // any other end: cut, reset, a wrong reply, the time ran out
    };

    EventLoad(unsigned short port, int per_second, std::chrono::milliseconds patience = std::chrono::seconds(20));
    ~EventLoad();
    EventLoad(const EventLoad&) = delete;
    EventLoad& operator=(const EventLoad&) = delete;

    int sent() const { return counts_.sent; }
    // Stops starting exchanges, waits until every one started has ended, and
    // says how they did.
    Counts finish();

private:
    boost::asio::awaitable<void> pace();
    boost::asio::awaitable<void> post_one();

    unsigned short port_;
    std::chrono::nanoseconds interval_;
    std::chrono::milliseconds patience_;
    boost::asio::io_context io_;
    std::atomic<bool> stopping_{false};
    struct AtomicCounts {
        std::atomic<int> sent{0}, answered{0}, refused{0}, failed{0};
    } counts_;
    std::thread thread_;
};

}  // namespace nodra::testing
