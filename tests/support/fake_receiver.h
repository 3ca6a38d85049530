#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nodra::testing {

// What the fake receiver does with one request.
struct Answer {
    std::string bytes;   // written whole, after which the connection is closed
    bool never = false;  // keep the connection open and answer nothing
    bool reset = false;  // answer nothing and reset the connection
    // After `bytes`, `piece` written `pieces` times, each after `pause`: a
    // long body that is never held whole, or a slow one. The writing stops
    // when the client closes the connection.
    std::string piece = {};
    size_t pieces = 0;
    std::chrono::milliseconds pause{0};
};

// A plate receiver on 127.0.0.1 with an ephemeral port, serving on a thread
// of its own. Every connection carries one request, read whole by its
// Content-Length, recorded byte for byte, then answered as the responder says.
class FakeReceiver {
public:
    using Responder = std::function<Answer(const std::string& request)>;

    // With `gather` set, no request is answered before that many are waiting,
    // or five seconds after the first arrived, so that a sender that does not
    // post them side by side fails rather than hangs.
    explicit FakeReceiver(Responder responder, size_t gather = 0);
    ~FakeReceiver();

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

    std::vector<std::string> requests() const;
    // Waits until `n` requests have arrived (false when the time runs out).
    bool wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

    // The most requests that were waiting for their answer at one time.
    size_t most_waiting() const { return most_waiting_; }

private:
    boost::asio::awaitable<void> accept();
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<void> wait_for_gathering();

    Responder responder_;
    size_t gather_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer gate_;
    size_t waiting_ = 0;
    std::atomic<size_t> most_waiting_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace nodra::testing
