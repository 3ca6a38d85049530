/*
 * Accepts connections on a loopback port and answers them in coroutines on one thread. accept()
 * spawns a serve() per connection, which reads the request, records it, asks the responder, waits
 * for the gathering if one is set, and then writes, resets or stays silent. The test's thread
 * shares requests_ with it under mu_. After construction waiting_, gather_ and gate_ are used on
 * the serving thread alone and need no lock.
 */
#include "fake_receiver.h"

#include <regex>

namespace nodra::testing {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Gives 0 when the field is absent. The pattern needs a line break on both sides, so the header
// must be passed with its closing blank line for its last field to match.
size_t content_length(const std::string& header) {
    static const std::regex field(R"(\r\ncontent-length: *(\d+)\r\n)", std::regex::icase);
    std::smatch match;
    return std::regex_search(header, match, field) ? std::stoul(match[1]) : 0;
}

}  // namespace

// Port 0 lets the system choose a free port. The gate starts at the latest possible time, so it
// stays shut until wait_for_gathering() moves it.
FakeReceiver::FakeReceiver(Responder responder, size_t gather)
    : responder_(std::move(responder)),
      gather_(gather),
      acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
      gate_(io_, asio::steady_timer::time_point::max()) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

FakeReceiver::~FakeReceiver() {
    // Stopping makes run() return even while connections are held open; otherwise a `never` answer
    // could block the join.
    io_.stop();
    thread_.join();
}

std::vector<std::string> FakeReceiver::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

bool FakeReceiver::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

asio::awaitable<void> FakeReceiver::accept() {
    for (;;) {
        auto [error, socket] = co_await acceptor_.async_accept(use_tuple);
        if (error) co_return;
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> FakeReceiver::serve(tcp::socket socket) {
    std::string request;
    auto [error, header_end] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", use_tuple);
    if (error) co_return;
    // The read up to the blank line may already have brought part of the body. With a header of
    // 120 bytes and a body of 50, length is 170; if 150 bytes are here, 20 more are read.
    const size_t length = header_end + content_length(request.substr(0, header_end));
    if (request.size() < length) {
        auto [body_error, n] = co_await asio::async_read(socket, asio::dynamic_buffer(request),
                                                         asio::transfer_exactly(length - request.size()), use_tuple);
        if (body_error) co_return;
    }
    {
        // Recorded before the answer goes out, so a test that has its reply also finds the request
        // in requests().
        std::lock_guard lock(mu_);
        requests_.push_back(request);
    }
    arrived_.notify_all();
    const Answer answer = responder_(request);
    most_waiting_ = std::max(most_waiting_.load(), ++waiting_);
    if (gather_ > 0) co_await wait_for_gathering();
    if (answer.reset) {
        // Lingering for zero seconds makes close() send a reset instead of an orderly end.
        socket.set_option(tcp::socket::linger(true, 0));
        socket.close();
    } else if (answer.never) {
        char byte;
        // Drops whatever the client sends until the read fails, which is how its closing is
        // noticed.
        while (!std::get<0>(co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple))) {
        }
    } else {
        auto [write_error, n] = co_await asio::async_write(socket, asio::buffer(answer.bytes), use_tuple);
        for (size_t i = 0; !write_error && i < answer.pieces; ++i) {
            if (answer.pause > 0ms) {
                asio::steady_timer pause(io_, answer.pause);
                co_await pause.async_wait(use_tuple);
            }
            std::tie(write_error, n) = co_await asio::async_write(socket, asio::buffer(answer.piece), use_tuple);
        }
    }
    --waiting_;
}

asio::awaitable<void> FakeReceiver::wait_for_gathering() {
    // With gather_ at 3, the first request sets the five-second limit, the second waits, and the
    // third opens the gate and passes without waiting. Changing the expiry cancels the pending
    // waits, and use_tuple turns that error into a value, so the waiting coroutines simply go on.
    if (waiting_ == 1) gate_.expires_after(5s);
    // Moving the expiry into the past wakes every request waiting.
    if (waiting_ >= gather_) gate_.expires_at(asio::steady_timer::time_point::min());
    if (gate_.expiry() > asio::steady_timer::clock_type::now()) co_await gate_.async_wait(use_tuple);
    gather_ = 0;  // from now on every request is answered at once
}

}  // namespace nodra::testing
