// Load tools for bench/run, each on one thread:
//   nodra-load scan PORT N            N connections at once, each GET /rtscan
//   nodra-load alarms PORT N FILE     N connections at once, each POST FILE to /SendAlarmData
//   nodra-load receiver PORT DELAY_MS a plate receiver answering after DELAY_MS
// scan and alarms print "ok=K of N, last reply after S s".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "http_message.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using nodra::bench::message_complete;
using nodra::bench::slurp;

namespace {

// Reads one HTTP message; false when the connection ends first.
awaitable<bool> read_message(tcp::socket& s, std::string& data) {
    char buf[4096];
    for (;;) {
        if (message_complete(data)) co_return true;
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        data.append(buf, n);
        if (ec) co_return false;
    }
}

// The clients share the machine with the service they measure, so each
// connection costs this side as few system calls and as little memory as it
// can: a non-blocking connect, one registration for both directions, the
// request sent when the connection is writable, the reply read when it is
// readable, then close.
class Clients {
public:
    Clients(unsigned short port, int n, std::string request, std::string expect)
        : request_(std::move(request)), expect_(std::move(expect)), conns_(static_cast<size_t>(n)) {
        addr_.sin_family = AF_INET;
        addr_.sin_port = htons(port);
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    int run() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        start_ = Clock::now();
        // Connections are opened in small groups, with whatever became ready
        // meanwhile served in between, so early requests leave early.
        for (size_t i = 0; i < conns_.size(); ++i) {
            open(i);
            if (i % 64 == 63) serve_ready(0);
        }
        while (open_ > 0) serve_ready(-1);
        ::close(epoll_);
        // A reply cannot come before its request was sent: the second figure
        // tells how much of the first this client's own pace accounts for.
        std::cout << "ok=" << ok_ << " of " << conns_.size() << ", last reply after " << since_start(last_reply_)
                  << " s (last request sent after " << since_start(last_sent_) << " s)\n";
        return ok_ == static_cast<int>(conns_.size()) ? 0 : 1;
    }

private:
    struct Conn {
        int fd = -1;
        size_t sent = 0;
        std::string reply;
    };

    void open(size_t i) {
        Conn& c = conns_[i];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) return;
        ++open_;
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 && errno != EINPROGRESS) {
            finish(c);
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.u64 = i;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) finish(c);
    }

    void serve_ready(int timeout_ms) {
        epoll_event events[256];
        const int n = ::epoll_wait(epoll_, events, 256, timeout_ms);
        for (int k = 0; k < n; ++k) {
            Conn& c = conns_[events[k].data.u64];
            if (c.fd >= 0 && (events[k].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) send_request(c);
            if (c.fd >= 0 && (events[k].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) read_reply(c);
        }
    }

    void send_request(Conn& c) {
        while (c.sent < request_.size()) {
            const ssize_t n = ::send(c.fd, request_.data() + c.sent, request_.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                finish(c);
                return;
            }
            c.sent += static_cast<size_t>(n);
            if (c.sent == request_.size()) last_sent_ = Clock::now();
        }
    }

    void read_reply(Conn& c) {
        char buf[4096];
        bool whole = false;
        while (!whole) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) break;  // the connection ended, or failed, first
            c.reply.append(buf, static_cast<size_t>(n));
            whole = message_complete(c.reply);
        }
        if (whole && c.reply.starts_with("HTTP/1.1 200") && c.reply.ends_with(expect_)) {
            ++ok_;
            last_reply_ = Clock::now();
        }
        finish(c);
    }

    void finish(Conn& c) {
        ::close(c.fd);
        c.fd = -1;
        --open_;
        std::string().swap(c.reply);
    }

    double since_start(Clock::time_point t) const { return std::chrono::duration<double>(t - start_).count(); }

    const std::string request_;
    const std::string expect_;
    std::vector<Conn> conns_;
    sockaddr_in addr_{};
    int epoll_ = -1;
    size_t open_ = 0;
    int ok_ = 0;
    Clock::time_point start_, last_reply_, last_sent_;
};

awaitable<void> answer(tcp::socket s, std::chrono::milliseconds delay) {
    std::string data;
    if (!co_await read_message(s, data)) co_return;
    asio::steady_timer t(s.get_executor(), delay);
    co_await t.async_wait(use_awaitable);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(use_awaitable));
}

awaitable<void> receive(tcp::acceptor& acceptor, std::chrono::milliseconds delay) {
    for (;;) {
        auto s = co_await acceptor.async_accept(use_awaitable);
        asio::co_spawn(acceptor.get_executor(), answer(std::move(s), delay), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "scan" && argc == 4) {
        return Clients(static_cast<unsigned short>(std::stoi(argv[2])), std::stoi(argv[3]),
                           "GET /rtscan HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n", "code=0000").run();
    }
    if (mode == "alarms" && argc == 5) {
        std::string body = slurp(argv[4]);
        std::string request = "POST /SendAlarmData HTTP/1.1\r\nHost: bench\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        return Clients(static_cast<unsigned short>(std::stoi(argv[2])), std::stoi(argv[3]), request, "").run();
    }
    if (mode == "receiver" && argc == 4) {
        asio::io_context ioc(1);
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                  static_cast<unsigned short>(std::stoi(argv[2]))));
        asio::co_spawn(ioc, receive(acceptor, std::chrono::milliseconds(std::stoi(argv[3]))), asio::detached);
        ioc.run();
        return 0;
    }
    std::cerr << "usage: nodra-load scan PORT N | alarms PORT N FILE | receiver PORT DELAY_MS\n";
    return 2;
}
