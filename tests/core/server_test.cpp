// The server in-process, on an ephemeral port, with handlers made for the test.
#include "core/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

#include "core/lifecycle.h"
#include "http_client.h"
#include "stderr_capture.h"

namespace nodra::http {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::make_request;

asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

// /throw fails; /slow answers after 300 ms; /echo answers with the body it
// read; /big answers with kBigBody; /headers sets headers out of order;
// /x-tag answers with the request's X-Tag header, or "none";
// anything else writes the path as plain text.
// Far more than a socket's send buffer holds.
const std::string kBigBody = [] {
    std::string body(8 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}();

asio::awaitable<void> test_handler(Request& r, ResponseWriter& w) {
    if (r.path() == "/big") {
        w.write(kBigBody);
        co_return;
    }
    if (r.path() == "/headers") {
        w.set_header("X-Later", "1");
        w.set_header("Access-Control-Allow-Origin", "*");
        w.set_header("Content-Type", "application/json");
        w.set_header("x-later", "2");  // replaces, whatever the case
        w.write("{}");
        co_return;
    }
    if (r.path() == "/x-tag") {
        w.write(r.header("X-Tag").value_or("none"));
        co_return;
    }
    if (r.path() == "/throw") throw std::runtime_error("handler failed");
    if (r.path() == "/slow") co_await wait_for(300ms);
    if (r.path() == "/echo") {
        Body body = co_await r.read_body(16);
        if (body.error) {
            write_error(w, 400, body.error->text());
            co_return;
        }
        w.set_header("Content-Type", "application/octet-stream");
        w.write(body.data);
        co_return;
    }
    w.write(r.path());
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(server_.listen());
        thread_ = std::thread([this] { result_ = server_.serve(); });
    }
    void TearDown() override {
        server_.shutdown();
        thread_.join();
    }
    unsigned short port() { return server_.port(); }

    Server server_{"127.0.0.1:0", test_handler};
    std::thread thread_;
    MaybeError result_;
};

TEST_F(ServerTest, PersistentConnectionWithPipelinedRequests) {
    Connection c(port());
    c.send(make_request("GET", "/one") + make_request("GET", "/two%20x?q=1"));
    auto first = c.read_reply();
    auto second = c.read_reply();
    EXPECT_EQ(first.body, "/one");
    EXPECT_EQ(second.body, "/two x");
    c.send(make_request("GET", "/three"));
    EXPECT_EQ(c.read_reply().body, "/three");
    // Every reply carries Date and Content-Length; a text body gets its type.
    EXPECT_TRUE(first.header("Date"));
    EXPECT_EQ(first.header("Content-Length"), "4");
    EXPECT_EQ(first.header("Content-Type"), "text/plain; charset=utf-8");
}

// Once a read has drained the socket, the server waits for word of new
// bytes; bytes that come while it is busy with a request, or a request that
// comes in pieces, must still be read.
TEST_F(ServerTest, RequestsArrivingDuringAReplyOrInPiecesAreServed) {
    Connection c(port());
    c.send(make_request("GET", "/slow"));
    std::this_thread::sleep_for(100ms);  // read, drained, and in the handler
    c.send(make_request("GET", "/next"));
    EXPECT_EQ(c.read_reply().body, "/slow");
    EXPECT_EQ(c.read_reply().body, "/next");

    const std::string pieces[] = {"POST /echo HTTP/1.1\r\nHo", "st: x\r\nContent-Length: 5\r\n\r\nab", "cde"};
    for (const std::string& piece : pieces) {
        c.send(piece);
        std::this_thread::sleep_for(30ms);
    }
    const auto echoed = c.read_reply();
    EXPECT_EQ(echoed.status, 200);
    EXPECT_EQ(echoed.body, "abcde");
}

TEST_F(ServerTest, ReplyLargerThanTheSendBufferReachesASlowReaderWhole) {
    Connection c(port());
    c.send(make_request("GET", "/big") + make_request("GET", "/after"));
    std::this_thread::sleep_for(200ms);  // the server meets a full send buffer
    auto big = c.read_reply();
    EXPECT_EQ(big.body.size(), kBigBody.size());
    EXPECT_TRUE(big.body == kBigBody);
    EXPECT_EQ(c.read_reply().body, "/after");
}

TEST_F(ServerTest, HeadersGoOutSortedByNameThenDateAndLength) {
    const auto reply = testing::exchange(make_request("GET", "/headers"), port());
    std::vector<std::string> names;
    for (const auto& [name, value] : reply.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Access-Control-Allow-Origin", "Content-Type", "X-Later", "Date",
                                               "Content-Length"}));
    EXPECT_EQ(reply.header("X-Later"), "2");
}

// A request header is found whatever the case of its name; of a header given
// twice, the first counts.
TEST_F(ServerTest, RequestHeaderLookup) {
    const struct {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string seen;
    } cases[] = {
        {{{"X-Tag", "a"}}, "a"},
        {{{"x-TAG", "b"}}, "b"},
        {{{"Accept", "*/*"}, {"x-tag", "first"}, {"X-Tag", "second"}}, "first"},
        {{{"X-Tags", "c"}}, "none"},
        {{}, "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testing::exchange(make_request("GET", "/x-tag", "", c.headers), port()).body, c.seen) << c.seen;
    }
}

// Within the header limit a name or value may be longer than 64 KiB: it is
// read whole, and neither ends the connection nor the server.
TEST_F(ServerTest, HeaderLongerThanSixtyFourKibibytesIsServed) {
    const std::string long_value(70000, 'v');
    EXPECT_EQ(testing::exchange(make_request("GET", "/x-tag", "", {{"X-Tag", long_value}}), port()).body, long_value);
    const std::string long_name = "X-" + std::string(70000, 'n');
    EXPECT_EQ(testing::exchange(make_request("GET", "/x-tag", "", {{long_name, "1"}, {"X-Tag", "after"}}), port()).body,
              "after");
    EXPECT_EQ(testing::exchange(make_request("GET", "/still-up"), port()).body, "/still-up");
}

// Whether a connection stays open after a reply follows the request's version
// and its Connection header, a list of options in any case; the reply says so.
TEST_F(ServerTest, ConnectionStaysOpenOrClosesAsTheRequestAsks) {
    const struct {
        std::string version;
        std::string connection;  // no header when empty
        std::optional<std::string> reply_connection;
        bool stays_open;
    } cases[] = {
        {"HTTP/1.1", "", std::nullopt, true},
        {"HTTP/1.1", "close", "close", false},
        {"HTTP/1.1", "Keep-Alive, Close", "close", false},
        {"HTTP/1.1", "keep-alive", std::nullopt, true},
        {"HTTP/1.1", "keep-alive\r\nConnection: close", "close", false},  // every Connection field counts
        {"HTTP/1.0", "", "close", false},
        {"HTTP/1.0", "keep-alive", "keep-alive", true},
        {"HTTP/1.0", "upgrade, Keep-Alive", "keep-alive", true},
    };
    for (const auto& c : cases) {
        const std::string label = c.version + " Connection: " + c.connection;
        Connection conn(port());
        conn.send("GET /first " + c.version + "\r\nHost: x\r\n" +
                  (c.connection.empty() ? "" : "Connection: " + c.connection + "\r\n") + "\r\n");
        const testing::Reply reply = conn.read_reply();
        EXPECT_EQ(reply.body, "/first") << label;
        EXPECT_EQ(reply.header("Connection"), c.reply_connection) << label;
        if (c.stays_open) {
            conn.send(make_request("GET", "/second"));
            EXPECT_EQ(conn.read_reply().body, "/second") << label;
        } else {
            EXPECT_TRUE(conn.closed_by_peer()) << label;
        }
    }
}

TEST_F(ServerTest, HeadGetsHeadersWithoutBody) {
    Connection c(port());
    c.send(make_request("HEAD", "/abc") + make_request("GET", "/next"));
    auto head = c.read_reply(/*head=*/true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "4");
    // Had the HEAD reply carried a body, it would be read as the next reply.
    EXPECT_EQ(c.read_reply().body, "/next");
}

TEST_F(ServerTest, ChunkedBodyIsDecoded) {
    Connection c(port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "abcde");
}

TEST_F(ServerTest, BodyLimitExactlyAcceptedOneMoreClosesTheConnection) {
    Connection ok(port());
    ok.send(make_request("POST", "/echo", std::string(16, 'a')));
    EXPECT_EQ(ok.read_reply().body, std::string(16, 'a'));

    Connection over(port());
    over.send(make_request("POST", "/echo", std::string(17, 'a')));
    auto r = over.read_reply();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "http: request body too large\n");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(over.closed_by_peer());
}

TEST_F(ServerTest, ContinueIsSentWhenTheHandlerReadsTheBody) {
    Connection c(port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    auto interim = c.read_reply();
    EXPECT_EQ(interim.status, 100);
    c.send("xyz");
    EXPECT_EQ(c.read_reply().body, "xyz");
}

TEST_F(ServerTest, UnreadBodyIsSkippedBeforeTheNextRequest) {
    Connection c(port());
    c.send(make_request("POST", "/ignored", "some body") + make_request("GET", "/after"));
    EXPECT_EQ(c.read_reply().body, "/ignored");
    EXPECT_EQ(c.read_reply().body, "/after");
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndClosed) {
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {"garbage\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\n\r\n", 400},  // no Host
        {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
        {"GET /x HTTP/1.1\r\nHost: x\r\nBig: " + std::string((1 << 20) + 10, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        Connection conn(port());
        conn.send(c.request);
        auto r = conn.read_reply();
        EXPECT_EQ(r.status, c.status) << c.request.substr(0, 40);
        EXPECT_TRUE(conn.closed_by_peer()) << c.request.substr(0, 40);
    }
}

TEST_F(ServerTest, AHandlerFailureEndsOnlyItsOwnConnection) {
    testing::DescriptorCapture err;
    Connection other(port());
    Connection failing(port());
    failing.send(make_request("GET", "/throw"));
    EXPECT_TRUE(failing.closed_by_peer());
    other.send(make_request("GET", "/fine"));
    EXPECT_EQ(other.read_reply().body, "/fine");
    EXPECT_NE(err.text().find("http: panic serving 127.0.0.1:"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("handler failed"), std::string::npos);
}

TEST_F(ServerTest, SlowRequestDoesNotHoldUpOthers) {
    // Hold more connections mid-request than the server has threads.
    std::vector<std::unique_ptr<Connection>> stuck;
    for (unsigned i = 0; i < 2 * std::thread::hardware_concurrency() + 2; ++i) {
        stuck.push_back(std::make_unique<Connection>(port()));
        stuck.back()->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    }
    Connection slow(port());
    slow.send(make_request("GET", "/slow"));
    Connection quick(port());
    quick.send(make_request("GET", "/quick"));
    EXPECT_EQ(quick.read_reply().body, "/quick");
    EXPECT_EQ(slow.read_reply().body, "/slow");
}

TEST_F(ServerTest, RunningOutOfDescriptorsPassesWhenSomeAreFreed) {
    // Sockets made while descriptors are plenty, connected once the process
    // (the server's loops share it) has only two left.
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) held.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // New descriptors take the lowest free numbers below the limit: it goes
    // where the third free number is.
    int limit = 0;
    for (int free_below = 0; free_below < 3; ++limit) {
        if (fcntl(limit, F_GETFD) == -1) ++free_below;
    }
    rlimit scarce = before;
    scarce.rlim_cur = static_cast<rlim_t>(limit - 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &scarce), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : held) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::this_thread::sleep_for(200ms);  // the server meets the limit meanwhile
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    for (int fd : held) ::close(fd);
    EXPECT_EQ(testing::exchange(make_request("GET", "/after"), port()).body, "/after");
}

TEST(ServerShutdown, ClosesIdleConnectionsAndLetsRequestsInProgressFinish) {
    Server server("127.0.0.1:0", test_handler);
    ASSERT_FALSE(server.listen());
    MaybeError result;
    std::thread serving([&] { result = server.serve(); });

    Connection idle(server.port());
    idle.send(make_request("GET", "/warm"));
    idle.read_reply();
    Connection busy(server.port());
    busy.send(make_request("GET", "/slow"));
    std::this_thread::sleep_for(100ms);  // let /slow start

    server.shutdown();
    EXPECT_TRUE(idle.closed_by_peer());
    auto r = busy.read_reply();
    EXPECT_EQ(r.body, "/slow");
    EXPECT_EQ(r.header("Connection"), "close");
    serving.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is(ServerClosed()));
}

TEST(ServerListen, TakenPortNamesOperationAddressAndCause) {
    Server first("127.0.0.1:0", test_handler);
    ASSERT_FALSE(first.listen());
    std::string address = "127.0.0.1:" + std::to_string(first.port());
    Server second(address, test_handler);
    auto err = second.listen();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "listen tcp " + address + ": bind: address already in use");
}

TEST(RunGroup, ServerClosedIsLoggedAndNotAnError) {
    testing::DescriptorCapture err;
    auto ctx = Context::with_cancel(Context::background());
    auto result = nodra::Run(ctx, {[](const std::shared_ptr<Context>&) -> MaybeError {
                          return Error::wrap("http server: %w", ServerClosed());
                      }});
    EXPECT_FALSE(result);
    EXPECT_NE(err.text().find(R"("level":"info","error":"http server: http: Server closed"})"), std::string::npos)
        << err.text();
}

TEST(RunGroup, OtherErrorsAreWrappedAndCancelTheGroup) {
    auto ctx = Context::with_cancel(Context::background());
    std::shared_ptr<Context> seen;
    auto result = nodra::Run(ctx, {[&](const std::shared_ptr<Context>& group) -> MaybeError {
                          seen = group;
                          return Error("boom");
                      }});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text(), "could not run servers: boom");
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->cancelled());
    EXPECT_FALSE(ctx->cancelled());
}

}  // namespace
}  // namespace nodra::http
