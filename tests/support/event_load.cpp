#include "event_load.h"

#include <string>

namespace nodra::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

const std::string kStatusEvent =
    "POST /api/v1/events/status HTTP/1.1\r\nHost: load\r\nContent-Type: application/json\r\n"
    "Connection: close\r\nContent-Length: 2\r\n\r\n{}";

}  // namespace

// The interval comes from a division, so per_second must not be zero: 50 gives 20 ms.
EventLoad::EventLoad(unsigned short port, int per_second, std::chrono::milliseconds patience)
    : port_(port), interval_(std::chrono::nanoseconds(1s) / per_second), patience_(patience) {
    // Queued before the thread starts, since run() returns at once when it has no work.
    asio::co_spawn(io_, pace(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

EventLoad::~EventLoad() {
    stopping_ = true;
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

EventLoad::Counts EventLoad::finish() {
    // pace() sees the flag only after its current wait, so the join can take up to one interval
    // plus the time the open exchanges need.
    stopping_ = true;
    // The loop runs out of work once the last exchange has ended.
    if (thread_.joinable()) thread_.join();
    return {counts_.sent, counts_.answered, counts_.refused, counts_.failed};
}

// Starts one exchange per interval, on a schedule that does not drift.
asio::awaitable<void> EventLoad::pace() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
        asio::co_spawn(io_, post_one(), asio::detached);
        next += interval_;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> EventLoad::post_one() {
    ++counts_.sent;
    tcp::socket socket(io_);
    asio::steady_timer patience(io_, patience_);
    // Closing the socket ends the pending operation with an error other than eof, so an exchange
    // out of time counts as failed.
    patience.async_wait([&socket](boost::system::error_code ec) {
        if (!ec) socket.close();
    });
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port_}, tuple);
    if (ec == asio::error::connection_refused) {
        ++counts_.refused;
        patience.cancel();
        co_return;
    }
    std::string reply;
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(kStatusEvent), tuple);
    // With no completion condition this reads until an error, so a reply that arrived whole ends
    // in eof, not in success.
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read(socket, asio::dynamic_buffer(reply), tuple);
    patience.cancel();
    // Read to the end of the connection, which the request asked to close.
    const bool answered = ec == asio::error::eof && reply.starts_with("HTTP/1.1 200 ") && reply.ends_with("\r\n\r\n{}\n");
    ++(answered ? counts_.answered : counts_.failed);
}

}  // namespace nodra::testing
