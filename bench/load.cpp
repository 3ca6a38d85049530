// Load tools for bench/run, on one thread with Boost.Asio:
//   nodra-load scan PORT N            N connections at once, each GET /rtscan
//   nodra-load alarms PORT N FILE     N connections at once, each POST FILE to /SendAlarmData
//   nodra-load receiver PORT DELAY_MS a plate receiver answering after DELAY_MS
// scan and alarms print "ok=K of N, last reply after S s".
#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

struct Tally {
    int ok = 0;
    Clock::time_point last;       // the last counted reply
    Clock::time_point last_sent;  // the last request written whole
};

// Reads one HTTP message (header block and Content-Length bytes of body);
// false when the connection ends first.
awaitable<bool> read_message(tcp::socket& s, std::string& data) {
    char buf[4096];
    for (;;) {
        auto head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            auto cl = data.find("Content-Length: ");
            size_t length = cl < head_end ? std::stoul(data.substr(cl + 16)) : 0;
            if (data.size() >= head_end + 4 + length) co_return true;
        }
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        data.append(buf, n);
        if (ec) co_return false;
    }
}

// Sends one request and reads its reply; counts it when the reply has status
// 200 and ends with `expect`.
awaitable<void> one_exchange(tcp::endpoint ep, std::string request, std::string expect, Tally& tally) {
    try {
        tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect(ep, use_awaitable);
        co_await asio::async_write(s, asio::buffer(request), use_awaitable);
        tally.last_sent = std::max(tally.last_sent, Clock::now());
        std::string reply;
        if (!co_await read_message(s, reply)) co_return;
        if (reply.rfind("HTTP/1.1 200", 0) == 0 && reply.size() >= expect.size() &&
            reply.compare(reply.size() - expect.size(), expect.size(), expect) == 0) {
            ++tally.ok;
            tally.last = Clock::now();
        }
    } catch (const std::exception&) {
    }
}

int run_clients(unsigned short port, int n, const std::string& request, const std::string& expect) {
    asio::io_context ioc(1);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    Tally tally;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) asio::co_spawn(ioc, one_exchange(ep, request, expect, tally), asio::detached);
    ioc.run();
    const auto since_start = [start](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
    // A reply cannot come before its request was sent: the second figure
    // tells how much of the first this client's own pace accounts for.
    std::cout << "ok=" << tally.ok << " of " << n << ", last reply after " << since_start(tally.last)
              << " s (last request sent after " << since_start(tally.last_sent) << " s)\n";
    return tally.ok == n ? 0 : 1;
}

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

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "scan" && argc == 4) {
        return run_clients(static_cast<unsigned short>(std::stoi(argv[2])), std::stoi(argv[3]),
                           "GET /rtscan HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n", "code=0000");
    }
    if (mode == "alarms" && argc == 5) {
        std::string body = slurp(argv[4]);
        std::string request = "POST /SendAlarmData HTTP/1.1\r\nHost: bench\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        return run_clients(static_cast<unsigned short>(std::stoi(argv[2])), std::stoi(argv[3]), request, "");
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
