// The server in-process against clients that stall, vanish or never read,
// with short limits on what it waits for from them, and against idle
// clients when descriptors run out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "core/server.h"
#include "http_client.h"
#include "memory_use.h"
#include "no_descriptor_free.h"
#include "tcp_queues.h"

namespace nodra::http {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::make_request;
using testing::allocated_bytes;
using testing::kSanitized;

constexpr ClientLimits kShortLimits{.head = 400ms, .keep_alive = 1200ms, .progress = 400ms};
// Far past every short limit: time enough for the server on a loaded machine.
constexpr auto kLongAfter = 10s;
constexpr size_t kBigReply = 16 << 20;  // far more than the sockets' buffers hold

// /echo answers with the body it read; /big with kBigReply bytes; /wait
// after three times the longest short limit; anything else with its path.
asio::awaitable<void> handler(Request& r, ResponseWriter& w) {
    if (r.path() == "/echo") {
        Body body = co_await r.read_body(1 << 20);
        if (body.error) write_error(w, 400, body.error->text());
        else w.write(body.data);
        co_return;
    }
    if (r.path() == "/big") {
        w.write(std::string(kBigReply, 'b'));
        co_return;
    }
    if (r.path() == "/wait") {
        asio::steady_timer timer(co_await asio::this_coro::executor, 3 * kShortLimits.keep_alive);
        co_await timer.async_wait(asio::use_awaitable);
    }
    w.write(r.path());
}

// A server serving on a thread of its own for the test's lifetime.
class Serving {
public:
    explicit Serving(ClientLimits limits, HeadBudget& head_budget = HeadBudget::process())
        : server_("127.0.0.1:0", handler, limits, head_budget) {
        if (server_.listen()) throw std::runtime_error("cannot listen");
        thread_ = std::thread([this] { server_.serve(); });
    }
    ~Serving() {
        server_.shutdown();
        thread_.join();
    }
    unsigned short port() { return server_.port(); }

private:
    Server server_;
    std::thread thread_;
};

// Whether the server has accepted every connection made to it, soon.
bool all_accepted(unsigned short port) {
    const testing::TcpTable tcp;
    return testing::eventually([&] {
        const auto listener = tcp.queues(port);
        return listener && listener->unread == 0;
    });
}

// Connects a socket made beforehand, so that no descriptor is needed now.
std::unique_ptr<Connection> connect_made(int made_socket, unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(made_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
    return Connection::adopt(made_socket);
}

class ShortLimits : public ::testing::Test {
protected:
    unsigned short port() { return serving_.port(); }
    Serving serving_{kShortLimits};
};

// A client that does not do its part in time loses its connection, and not
// before its limit: the head from a new connection's start, the next request
// from a reply, a kept-alive request's head from its first byte, a body's
// next bytes.
TEST_F(ShortLimits, StalledClientsAreCutOffAtTheirLimit) {
    const struct {
        std::string what, first, then;
        std::chrono::milliseconds limit;
    } cases[] = {
        {"nothing sent", "", "", kShortLimits.head},
        {"half a head", "", "GET /x HTTP/1.1\r\nHo", kShortLimits.head},
        {"nothing after a reply", make_request("GET", "/first"), "", kShortLimits.keep_alive},
        {"half a head after a reply", make_request("GET", "/first"), "GET /x HTTP/1.1\r\nHo", kShortLimits.head},
        {"a body that stops", "", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
         kShortLimits.progress},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Connection conn(port());
        if (!c.first.empty()) {
            conn.send(c.first);
            EXPECT_EQ(conn.read_reply().body, "/first");
        }
        if (!c.then.empty()) conn.send(c.then);
        EXPECT_FALSE(conn.closed_by_peer(c.limit / 2));
        EXPECT_TRUE(conn.closed_by_peer(kLongAfter));
    }
}

// The head limit counts from the connection's start: a head trickling in a
// byte at a time is cut off all the same.
TEST_F(ShortLimits, AHeadTricklingInIsCutOff) {
    Connection conn(port());
    conn.send("GET /x HTTP/1.1\r\nX-Long: ");
    const auto start = std::chrono::steady_clock::now();
    bool cut_off = false;
    while (!cut_off && std::chrono::steady_clock::now() - start < kLongAfter) {
        std::this_thread::sleep_for(20ms);
        try {
            conn.send("a");
        } catch (const std::runtime_error&) {
            cut_off = true;  // the server closed; a send after that fails
        }
    }
    EXPECT_TRUE(cut_off);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kShortLimits.head / 2);
}

// Only waits for the client are limited: a handler's own wait, a body that
// keeps coming and a reply that keeps being taken may together last far
// longer than any limit.
TEST_F(ShortLimits, WaitsThatKeepProgressingOrAreTheServersOwnAreNotCut) {
    Connection conn(port());
    conn.send(make_request("GET", "/wait"));
    EXPECT_EQ(conn.read_reply().body, "/wait");

    conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n");
    for (char c : std::string("twelve bytes")) {
        std::this_thread::sleep_for(kShortLimits.progress / 4);
        conn.send(std::string(1, c));
    }
    EXPECT_EQ(conn.read_reply().body, "twelve bytes");

    // Taken a little at a time, the reply keeps the server waiting for room
    // again and again, each time well within its limit. With a small receive
    // buffer, set before connecting, what this end reads makes room on the
    // server's end at once rather than once a large buffer has drained.
    const int small_buffer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int bytes = 64 << 10;
    ASSERT_EQ(::setsockopt(small_buffer, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
    auto reader = connect_made(small_buffer, port());
    reader->send(make_request("GET", "/big"));
    size_t taken = 0;
    for (size_t piece = 256 << 10; taken < kBigReply; taken += piece) {
        std::this_thread::sleep_for(kShortLimits.progress / 16);
        if (reader->discard(piece) != piece) break;
    }
    EXPECT_EQ(taken, kBigReply);
    EXPECT_GT(reader->discard(1 << 20, 100ms), 0u);  // what is left of it: as many bytes as its head
    reader->send(make_request("GET", "/after"));
    EXPECT_EQ(reader->read_reply().body, "/after");
}

// A client that never takes its reply loses the connection; it never gets
// the whole reply, however long it reads afterwards.
TEST_F(ShortLimits, AReplyNeverTakenEndsTheConnection) {
    Connection conn(port());
    conn.send(make_request("GET", "/big"));
    std::this_thread::sleep_for(kShortLimits.progress * 5);
    EXPECT_LT(conn.discard(2 * kBigReply, kLongAfter), kBigReply);
}

// A connection that waits for its next request gives back its buffers (the
// read buffer, the head, the reply and the writer's) and the coroutine that
// served it. A thousand idle connections that each made a usual request are
// counted with this end's share, a client object and its small buffer each,
// in: 1.1 to 1.3 KB each, and 1.7 KB when the coroutine is kept.
TEST_F(ShortLimits, IdleConnectionsGiveBackTheirBuffers) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator counts differently";
    constexpr size_t kIdle = 1000;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 2 * kIdle + 100) GTEST_SKIP() << "needs a descriptor for each end of each connection";
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 2 * kIdle + 100);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<std::unique_ptr<Connection>> idle;
    idle.reserve(kIdle);
    const size_t before = allocated_bytes();
    for (size_t i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<Connection>(port()));
        idle.back()->send(make_request("GET", "/a-usual-request", "", {{"User-Agent", "camera/1.0"}, {"Accept", "*/*"}}));
        ASSERT_EQ(idle.back()->read_reply().body, "/a-usual-request");
    }
    size_t each = 0;
    EXPECT_TRUE(testing::eventually([&] {
        each = (allocated_bytes() - before) / kIdle;
        return each < 1500;
    })) << each << " bytes each";
    std::cout << each << " bytes each\n";
}

// Long enough for a connection's wait for its next request to be parked:
// many sweeps under the short limits.
constexpr auto kParked = 100ms;

// A connection that waited a while is served as a busy one is: its next
// request, two pipelined, and one whose head comes in two parts.
TEST_F(ShortLimits, AConnectionThatWaitedAWhileIsServedAsBefore) {
    Connection conn(port());
    conn.send(make_request("GET", "/first"));
    EXPECT_EQ(conn.read_reply().body, "/first");
    std::this_thread::sleep_for(kParked);
    conn.send(make_request("GET", "/second"));
    EXPECT_EQ(conn.read_reply().body, "/second");
    std::this_thread::sleep_for(kParked);
    conn.send(make_request("GET", "/third") + make_request("GET", "/fourth"));
    EXPECT_EQ(conn.read_reply().body, "/third");
    EXPECT_EQ(conn.read_reply().body, "/fourth");
    std::this_thread::sleep_for(kParked);
    const std::string fifth = make_request("POST", "/echo", "fifth");
    conn.send(fifth.substr(0, 10));
    std::this_thread::sleep_for(kParked);
    conn.send(fifth.substr(10));
    EXPECT_EQ(conn.read_reply().body, "fifth");
}

// A shutdown closes a connection that has waited a while, as any idle one,
// and serving ends.
TEST(ServerShutdown, ClosesAConnectionThatWaitedAWhile) {
    auto serving = std::make_unique<Serving>(kShortLimits);
    Connection conn(serving->port());
    conn.send(make_request("GET", "/first"));
    EXPECT_EQ(conn.read_reply().body, "/first");
    std::this_thread::sleep_for(kParked);
    std::thread stopping([&serving] { serving.reset(); });
    EXPECT_TRUE(conn.closed_by_peer(kLongAfter));
    stopping.join();
}

// The server's end of a connection to `local_port` from the client's
// `client_port`, among this process's descriptors; -1 when there is none.
int server_socket(unsigned short local_port, unsigned short client_port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename());
        sockaddr_in self{}, peer{};
        socklen_t self_size = sizeof self, peer_size = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_size) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
            continue;
        }
        if (self.sin_family == AF_INET && ntohs(self.sin_port) == local_port && ntohs(peer.sin_port) == client_port) {
            return fd;
        }
    }
    return -1;
}

int socket_option(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
    return value;
}

// A peer that vanished without a word (power lost) is found by TCP
// keep-alive probes, sooner than the longest wait for a client would end
// its connection.
TEST_F(ShortLimits, AcceptedConnectionsProbeTheirPeer) {
    Connection conn(port());
    conn.send(make_request("GET", "/first"));
    conn.read_reply();
    const int fd = server_socket(port(), conn.local_port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    const int found_after = socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE) +
                            socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL) * socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT);
    EXPECT_LE(found_after, std::chrono::duration_cast<std::chrono::seconds>(ClientLimits().keep_alive).count());
}

// Once the server has accepted every connection so far, a new client comes
// while the process has no descriptor free: what the server answers it, or
// why it did not.
std::string late_request_with_no_descriptor_free(unsigned short port) {
    if (!all_accepted(port)) return "the server did not accept the earlier connections";
    const int late_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const testing::NoDescriptorFree none;
    try {
        auto late = connect_made(late_socket, port);
        late->send(make_request("GET", "/late"));
        return late->read_reply(false, kLongAfter).body;
    } catch (const std::exception& e) {
        return e.what();
    }
}

// With no descriptor free, connections kept alive after a reply make room
// for a new one. The limits are the service's, far longer than the test:
// only room made for it lets the new client in.
TEST(OutOfDescriptors, IdleConnectionsMakeRoomForANewOne) {
    Serving serving(ClientLimits{});
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<Connection>(serving.port()));
        idle.back()->send(make_request("GET", "/first"));
        EXPECT_EQ(idle.back()->read_reply().body, "/first");
    }
    EXPECT_EQ(late_request_with_no_descriptor_free(serving.port()), "/late");
    EXPECT_TRUE(idle.front()->closed_by_peer(kLongAfter)) << "the longest idle made room";
}

// A new connection that has sent nothing or part of its head is no idle
// one: it gives way only when its head limit has passed, and then the new
// client is served.
TEST(OutOfDescriptors, ConnectionsWaitingForAHeadGiveWayAtItsLimit) {
    for (const std::string& sent : {std::string(), std::string("GET /x HTTP/1.1\r\nHo")}) {
        SCOPED_TRACE(sent.empty() ? "nothing sent" : "half a head");
        Serving serving(kShortLimits);
        std::vector<std::unique_ptr<Connection>> waiting;
        for (int i = 0; i < 4; ++i) {
            waiting.push_back(std::make_unique<Connection>(serving.port()));
            if (!sent.empty()) waiting.back()->send(sent);
        }
        EXPECT_EQ(late_request_with_no_descriptor_free(serving.port()), "/late");
        for (auto& c : waiting) EXPECT_TRUE(c->closed_by_peer(kLongAfter));
    }
}

// Connections that have sent no head, or part of one, give way when no
// descriptor is free, whichever server of the process holds them: clients
// crowding one port (the metrics listener's, say) cannot keep a new one out
// of another. The limits are the service's, far longer than the test: only
// room made for it lets the new client in.
TEST(OutOfDescriptors, ConnectionsWaitingForAHeadMakeRoomOnEveryServer) {
    Serving main_server(ClientLimits{}), other_server(ClientLimits{});
    const struct {
        std::string what, sent;
        Serving& crowded;
    } cases[] = {
        {"nothing sent, same server", "", main_server},
        {"half a head, same server", "GET /x HTTP/1.1\r\nHo", main_server},
        {"nothing sent, other server", "", other_server},
        {"half a head, other server", "GET /x HTTP/1.1\r\nHo", other_server},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<Connection>> waiting;
        for (int i = 0; i < 4; ++i) {
            waiting.push_back(std::make_unique<Connection>(c.crowded.port()));
            if (!c.sent.empty()) waiting.back()->send(c.sent);
        }
        ASSERT_TRUE(all_accepted(c.crowded.port()));
        EXPECT_EQ(late_request_with_no_descriptor_free(main_server.port()), "/late");
        EXPECT_TRUE(waiting.front()->closed_by_peer(kLongAfter)) << "the longest waiting made room";
    }
}

// Kept-alive idle connections give way before any connection waiting for a
// head: room for one new client costs the idle one alone.
TEST(OutOfDescriptors, IdleConnectionsGiveWayBeforeHeads) {
    Serving serving(ClientLimits{});
    std::vector<std::unique_ptr<Connection>> heads;
    for (int i = 0; i < 4; ++i) {
        heads.push_back(std::make_unique<Connection>(serving.port()));
        heads.back()->send("GET /x HTTP/1.1\r\nHo");
    }
    Connection idle(serving.port());
    idle.send(make_request("GET", "/first"));
    EXPECT_EQ(idle.read_reply().body, "/first");
    EXPECT_EQ(late_request_with_no_descriptor_free(serving.port()), "/late");
    EXPECT_TRUE(idle.closed_by_peer(kLongAfter));
    for (auto& head : heads) EXPECT_FALSE(head->closed_by_peer(std::chrono::milliseconds(1)));
}

// Whether the server has read everything sent so far on `conn`, soon.
bool all_read(unsigned short port, const Connection& conn) {
    const testing::TcpTable tcp;
    return testing::eventually([&] {
        const auto queues = tcp.queues(port, conn.local_port());
        return queues && queues->unread == 0;
    });
}

// Once the unfinished heads of every server given one budget hold more than
// it, the largest is refused (431) and closed, whichever server holds it and
// whichever head asked for more; the others are served once complete.
TEST(HeadBudget, TheLargestUnfinishedHeadIsRefusedPastTheBudget) {
    HeadBudget budget(1 << 20);
    Serving one(ClientLimits{}, budget), other(ClientLimits{}, budget);
    const auto unfinished_head = [](const std::string& path, size_t bytes) {
        return "GET " + path + " HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(bytes, 'l');
    };
    // What they hold is what has come of them, give or take a read's room.
    Connection largest(one.port()), small(other.port()), growing(one.port());
    largest.send(unfinished_head("/largest", 600 << 10));
    ASSERT_TRUE(all_read(one.port(), largest));
    small.send(unfinished_head("/small", 100 << 10));
    ASSERT_TRUE(all_read(other.port(), small));
    growing.send(unfinished_head("/growing", 400 << 10));
    ASSERT_TRUE(all_read(one.port(), growing));

    const testing::Reply refused = largest.read_reply(false, kLongAfter);
    EXPECT_EQ(refused.status, 431);
    EXPECT_EQ(refused.body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(largest.closed_by_peer(kLongAfter));
    small.send("\r\n\r\n");
    EXPECT_EQ(small.read_reply(false, kLongAfter).body, "/small");
    growing.send("\r\n\r\n");
    EXPECT_EQ(growing.read_reply(false, kLongAfter).body, "/growing");
}

// An unfinished head holds what has come of it and a read's room more, not
// the double that a buffer growing by doubling would hold.
TEST(HeadBudget, AnUnfinishedHeadHoldsLittleMoreThanWhatHasCome) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator counts differently";
    Serving serving(ClientLimits{});
    const std::string head = "GET /x HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(600 << 10, 'l');
    Connection conn(serving.port());
    const size_t before = allocated_bytes();
    conn.send(head);
    ASSERT_TRUE(all_read(serving.port(), conn));
    const size_t held = allocated_bytes() - before;
    EXPECT_LT(held, head.size() + (100 << 10)) << held << " bytes held for a head of " << head.size();
}

// A head that would take more than the whole budget is refused itself.
TEST(HeadBudget, AHeadLargerThanTheBudgetIsRefused) {
    HeadBudget budget(256 << 10);
    Serving serving(ClientLimits{}, budget);
    Connection conn(serving.port());
    conn.send("GET /x HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(300 << 10, 'l'));
    EXPECT_EQ(conn.read_reply(false, kLongAfter).status, 431);
    EXPECT_EQ(testing::exchange(make_request("GET", "/after"), serving.port()).body, "/after");
}

}  // namespace
}  // namespace nodra::http
