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
#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "core/lifecycle.h"
#include "http_client.h"
#include "memory_use.h"
#include "stderr_capture.h"
#include "tcp_queues.h"

namespace nodra::http {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::eventually;
using testing::make_request;
using testing::allocated_bytes;
using testing::kSanitized;
using testing::TcpTable;

asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

// A request to /held tells the test that it has started, then holds its
// reply until the test opens the gate: a request certainly in progress for as
// long as the test needs.
struct Gate {
    std::counting_semaphore<> started{0};
    std::atomic<bool> open{false};

    // Closes the gate; held requests wait from now on.
    void close() { open = false; }
    bool wait_started() { return started.try_acquire_for(10s); }
} held;

// /throw fails; /slow answers after 300 ms; /held as above; /echo answers
// with the body it read; /big answers with kBigBody; /headers sets headers out of order;
// /x-tag answers with the request's X-Tag header, or "none";
// anything else writes the path as plain text.
// Far more than a socket's send buffer holds.
const std::string kBigBody = [] {
    std::string body(8 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}();

// Headers a handler sets, and what goes out of each.
const struct HeaderCase {
    std::string name, value;
    std::optional<std::string> sent;  // none: the header is left out
} kHeaderCases[] = {
    {"X-Set", "plain", "plain"},
    {"X-Set", "a\r\nSet-Cookie: evil=1", "a  Set-Cookie: evil=1"},
    {"X-Set", std::string("a\nb\rc\0d", 7), "a b c d"},
    {"Bad:Name", "v", std::nullopt},
    {"Bad Name", "v", std::nullopt},
    {"Bad\r\nName", "v", std::nullopt},
};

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
    if (r.path() == "/seen") {  // what the handler sees of the request once its body is read
        Body body = co_await r.read_body(1 << 20);
        w.write(std::string(r.method()) + " " + std::string(r.target()) + " " + std::string(r.remote_address()) +
                " " + std::string(r.header("X-Tag").value_or("none")) + " " + body.data);
        co_return;
    }
    if (r.path() == "/set-header") {  // sets the header of kHeaderCases[query]
        const auto& c = kHeaderCases[std::stoul(std::string(r.raw_query()))];
        w.set_header(c.name, c.value);
        co_return;
    }
    if (r.path() == "/throw") throw std::runtime_error("handler failed");
    if (r.path() == "/slow") co_await wait_for(300ms);
    if (r.path() == "/held") {
        held.started.release();
        while (!held.open) co_await wait_for(1ms);
    }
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
        held.open = true;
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
    // Every reply carries Date and Content-Length; the type is the handler's
    // to give, and none is guessed.
    EXPECT_TRUE(first.header("Date"));
    EXPECT_EQ(first.header("Content-Length"), "4");
    EXPECT_FALSE(first.header("Content-Type"));
}

// Once a read has drained the socket, the server waits for word of new
// bytes; bytes that come while it is busy with a request, or a request that
// comes in pieces, must still be read.
TEST_F(ServerTest, RequestsArrivingDuringAReplyOrInPiecesAreServed) {
    Connection c(port());
    held.close();
    c.send(make_request("GET", "/held"));
    ASSERT_TRUE(held.wait_started());  // read, drained, and in the handler
    c.send(make_request("GET", "/next"));
    held.open = true;
    EXPECT_EQ(c.read_reply().body, "/held");
    EXPECT_EQ(c.read_reply().body, "/next");

    // Each piece is taken in by the server before the next is sent: the
    // peer has acknowledged every byte and holds none unread.
    const TcpTable tcp;
    const auto server_has_read_all = [&] {
        const auto ours = tcp.queues(c.local_port(), port());
        const auto servers = tcp.queues(port(), c.local_port());
        return ours && servers && ours->unacknowledged == 0 && servers->unread == 0;
    };
    const std::string pieces[] = {"POST /echo HTTP/1.1\r\nHo", "st: x\r\nContent-Length: 5\r\n\r\nab", "cde"};
    for (const std::string& piece : pieces) {
        c.send(piece);
        ASSERT_TRUE(eventually(server_has_read_all)) << piece;
    }
    const auto echoed = c.read_reply();
    EXPECT_EQ(echoed.status, 200);
    EXPECT_EQ(echoed.body, "abcde");
}

TEST_F(ServerTest, ReplyLargerThanTheSendBufferReachesASlowReaderWhole) {
    Connection c(port());
    c.send(make_request("GET", "/big") + make_request("GET", "/after"));
    // The server meets a full send buffer: what it wrote waits on its side
    // for the reader to make room.
    const TcpTable tcp;
    ASSERT_TRUE(eventually([&] {
        const auto servers = tcp.queues(port(), c.local_port());
        return servers && servers->unacknowledged > 0;
    }));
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

// Trailer fields after a chunked body are no part of the head: everything a
// handler saw before it read the body stays as it was, however long the
// trailers are.
TEST_F(ServerTest, TrailerFieldsLeaveTheRequestAsItWas) {
    Connection c(port());
    c.send("POST /seen?q=1 HTTP/1.1\r\nHost: x\r\nX-Tag: head\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3\r\nabc\r\n0\r\nX-Tag: trailer\r\nX-Long: " + std::string(64 << 10, 't') + "\r\n\r\n");
    const auto r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with("POST /seen?q=1 127.0.0.1:")) << r.body;
    EXPECT_TRUE(r.body.ends_with(" head abc")) << r.body;
    c.send(make_request("GET", "/next"));
    EXPECT_EQ(c.read_reply().body, "/next");
}

// Neither trailer fields nor chunk extensions can make a connection hold
// more than its head may: past that, the body read fails and the connection
// is closed.
TEST_F(ServerTest, EndlessTrailersOrChunkExtensionsAreCutOff) {
    const std::string endless(3 << 20, 'a');
    for (const std::string& tail : {"0\r\nX-Long: " + endless, "1;" + endless}) {
        Connection c(port());
        c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + tail);
        const auto r = c.read_reply();
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_TRUE(c.closed_by_peer());
    }
}

// A body whose end the head leaves in doubt is refused and the connection
// closed: nothing after the head is ever served as a request of its own.
TEST_F(ServerTest, RequestsWithDoubtfulFramingAreRefusedAndClosed) {
    const struct {
        std::string fields;
        int status;
    } cases[] = {
        {"Transfer-Encoding: gzip\r\n", 400},
        {"Transfer-Encoding: chunked, identity\r\n", 400},
        {"Transfer-Encoding: identity\r\n", 400},
        {"Transfer-Encoding: chunked;ext=1\r\n", 400},
        {"Transfer-Encoding: \r\n", 400},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding: chunked, chunked\r\n", 400},
        {"Transfer-Encoding: gzip\r\nContent-Length: 40\r\n", 400},
        {"Content-Length: 40\r\nTransfer-Encoding: gzip\r\n", 400},
        {"Transfer-Encoding: chunked\r\nContent-Length: 40\r\n", 400},
        {"content-length: 40\r\ntransfer-encoding: CHUNKED\r\n", 400},
        {"Transfer-Encoding: gzip, chunked\r\n", 501},
        {"Transfer-Encoding: x-unknown\r\nTransfer-Encoding: chunked\r\n", 501},
    };
    // The body is itself a request, as a smuggler would write it.
    const std::string smuggled = make_request("GET", "/smuggled");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        Connection conn(port());
        conn.send("POST /first HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + smuggled);
        const auto r = conn.read_reply();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_TRUE(conn.closed_by_peer());
    }
    // HTTP/1.0 has no transfer codings at all.
    Connection old(port());
    old.send("POST /first HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled);
    EXPECT_EQ(old.read_reply().status, 400);
    EXPECT_TRUE(old.closed_by_peer());
    // The one sound spelling is still served, in any case of its letters.
    Connection chunked(port());
    chunked.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n2\r\nok\r\n0\r\n\r\n" +
                 make_request("GET", "/after"));
    EXPECT_EQ(chunked.read_reply().body, "ok");
    EXPECT_EQ(chunked.read_reply().body, "/after");
}

// Whatever a handler puts into a header, a reply header is one line: a CR,
// LF or NUL becomes a space, and a name that is no token is left out.
TEST_F(ServerTest, ReplyHeadersNeverCarryLineBreaksOrNul) {
    for (size_t i = 0; i < std::size(kHeaderCases); ++i) {
        const HeaderCase& c = kHeaderCases[i];
        SCOPED_TRACE(c.name);
        Connection conn(port());
        conn.send(make_request("GET", "/set-header?" + std::to_string(i)) + make_request("GET", "/next"));
        const auto r = conn.read_reply();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header(c.name), c.sent);
        for (const auto& [name, value] : r.headers) {
            EXPECT_FALSE(name.starts_with("Bad") || name.starts_with("Set-Cookie") || name.starts_with("Name")) << name;
        }
        EXPECT_EQ(conn.read_reply().body, "/next");  // the reply ended where it said
    }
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

// A head whose lines end in a bare line feed (or a lone carriage return) is
// refused wherever the pieces it comes in are cut: in its first piece, or in
// a later one once the server has taken the first.
TEST_F(ServerTest, LineEndsOtherThanCrLfAreRefusedHoweverTheHeadIsCut) {
    const std::string long_target = "GET /" + std::string(600, 'm') + " HTTP/1.1";
    const std::string requests[] = {
        long_target + "\nHost: a\n\n",
        "GET /x HTTP/1.1\r\nHost: a\n\n",
        "GET /x HTTP/1.1\r\nHost: a\r\nX: b\rc\r\n\r\n",
    };
    const TcpTable tcp;
    for (const std::string& request : requests) {
        const size_t line_end = request.find_first_of("\r\n", 20);
        for (const size_t cut : {size_t{0}, size_t{1}, size_t{300}, line_end, line_end + 1, request.size() - 1}) {
            if (cut >= request.size()) continue;
            SCOPED_TRACE(request.substr(0, 20) + "... cut at " + std::to_string(cut));
            Connection conn(port());
            if (cut > 0) {
                conn.send(request.substr(0, cut));
                ASSERT_TRUE(eventually([&] {
                    const auto queues = tcp.queues(port(), conn.local_port());
                    return queues && queues->unread == 0;
                })) << "the server took the first piece";
            }
            conn.send(request.substr(cut));
            EXPECT_EQ(conn.read_reply().status, 400);
            EXPECT_TRUE(conn.closed_by_peer());
        }
    }
}

// A request names its host in one Host field whose value is a host and an
// optional port, or is empty; any other is refused and its connection
// closed, whatever the version.
TEST_F(ServerTest, HostFieldMustNameOneValidHost) {
    const struct {
        std::string version, fields;
        bool served;
    } cases[] = {
        {"HTTP/1.1", "Host: example.com\r\n", true},
        {"HTTP/1.1", "Host: camera-7.local:46849\r\n", true},
        {"HTTP/1.1", "Host: 10.1.2.3:80\r\n", true},
        {"HTTP/1.1", "Host: [::1]:46849\r\n", true},
        {"HTTP/1.1", "Host: [v1.fe80::a+en1]\r\n", true},
        {"HTTP/1.1", "Host: a%20b:\r\n", true},
        {"HTTP/1.1", "Host: \r\n", true},
        {"HTTP/1.0", "", true},
        {"HTTP/1.1", "", false},
        {"HTTP/1.1", "Host: x\r\nHost: x\r\n", false},
        {"HTTP/1.1", "Host: a\r\nX-Other: 1\r\nhost: b\r\n", false},
        {"HTTP/1.0", "Host: a\r\nHost: b\r\n", false},
        {"HTTP/1.1", "Host: a b\r\n", false},
        {"HTTP/1.0", "Host: a b\r\n", false},
        {"HTTP/1.1", "Host: a/b\r\n", false},
        {"HTTP/1.1", "Host: user@a\r\n", false},
        {"HTTP/1.1", "Host: a:80x\r\n", false},
        {"HTTP/1.1", "Host: a:80:81\r\n", false},
        {"HTTP/1.1", "Host: a%2\r\n", false},
        {"HTTP/1.1", "Host: [::1\r\n", false},
        {"HTTP/1.1", "Host: [::g]\r\n", false},
        {"HTTP/1.1", "Host: [::1]x\r\n", false},
        {"HTTP/1.1", "Host: [v1.]\r\n", false},
        {"HTTP/1.1", "Host: ::1\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " " + c.fields);
        Connection conn(port());
        conn.send("GET /host " + c.version + "\r\n" + c.fields + "Connection: keep-alive\r\n\r\n");
        const auto reply = conn.read_reply();
        if (c.served) {
            EXPECT_EQ(reply.body, "/host");
        } else {
            EXPECT_EQ(reply.status, 400);
            EXPECT_TRUE(conn.closed_by_peer());
        }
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

// A thousand clients sending their heads a byte at a time hold no thread:
// another request is answered while all of them are still on their way, and
// each of them is answered once whole.
TEST_F(ServerTest, ClientsSendingAByteAtATimeHoldUpNobody) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2200) GTEST_SKIP() << "needs 2,200 descriptors, has " << limit.rlim_cur;
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < 1000; ++i) slow.push_back(std::make_unique<Connection>(port()));
    const std::string request = make_request("GET", "/slowly");
    for (size_t at = 0; at < request.size(); ++at) {
        for (auto& c : slow) c->send(request.substr(at, 1));
        if (at == request.size() / 2) {
            EXPECT_EQ(testing::exchange(make_request("GET", "/meanwhile"), port()).body, "/meanwhile");
        }
    }
    for (auto& c : slow) EXPECT_EQ(c->read_reply().body, "/slowly");
}

TEST_F(ServerTest, RunningOutOfDescriptorsPassesWhenSomeAreFreed) {
    // Sockets made while descriptors are plenty, connected once the process
    // (the server's loops share it) has only two left.
    const TcpTable tcp;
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
    // The server meets the limit: it has accepted as many as two descriptors
    // allow, and the rest wait in the listen queue.
    EXPECT_TRUE(eventually([&] {
        const auto listener = tcp.queues(port());
        return listener && listener->unread == held.size() - 2;
    }));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    for (int fd : held) ::close(fd);
    EXPECT_EQ(testing::exchange(make_request("GET", "/after"), port()).body, "/after");
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// What a large request made a connection hold is given back once it is
// done: an idle connection holds little, whatever it carried before.
TEST_F(ServerTest, AnIdleConnectionGivesBackWhatALargeRequestTook) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory for itself";
    // Blocks this large come from the system and go back to it when freed,
    // so the resident size shows what is held.
    ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 64 << 10), 1);
    const std::string big(900 << 10, 'b');
    const long before = resident_kib();
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<Connection>(port()));
        idle.back()->send(make_request("GET", "/x-tag", "", {{"X-Big", big}}));
        EXPECT_EQ(idle.back()->read_reply().body, "none");
    }
    // Twenty connections kept about 40 MB before: the head and the read
    // buffer of each had grown past the request's 900 KB.
    EXPECT_LT(resident_kib() - before, 10 << 10);
    for (auto& c : idle) {  // and each still serves
        c->send(make_request("GET", "/small"));
        EXPECT_EQ(c->read_reply().body, "/small");
    }
}

// The memory a large reply took, as the handler wrote it and as it went out,
// is given back once the reply has gone, while the connection serves on.
TEST_F(ServerTest, ALargeReplysMemoryIsGivenBackOnceSent) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator counts differently";
    Connection c(port());
    c.send(make_request("GET", "/warm"));
    c.read_reply();
    const size_t before = allocated_bytes();
    held.close();
    c.send(make_request("GET", "/big") + make_request("GET", "/held"));
    // Read and dropped a piece at a time: this end holds none of it.
    EXPECT_GE(c.discard(kBigBody.size()), kBigBody.size());
    ASSERT_TRUE(held.wait_started());  // the big reply is done, the connection busy with the next
    // Kept, the two copies of the reply would be twice its size.
    EXPECT_LT(allocated_bytes(), before + kBigBody.size() / 4);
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
    held.close();
    busy.send(make_request("GET", "/held"));
    ASSERT_TRUE(held.wait_started());

    server.shutdown();
    EXPECT_TRUE(idle.closed_by_peer());
    held.open = true;
    auto r = busy.read_reply();
    EXPECT_EQ(r.body, "/held");
    EXPECT_EQ(r.header("Connection"), "close");
    serving.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is(ServerClosed()));
}

// A connection accepted just before a shutdown, its first request still on
// the way, is given a moment for it and answered: a restart on a socket that
// the next process takes over then cuts no client. One that sends nothing
// is closed all the same.
TEST(ServerShutdown, AJustAcceptedConnectionHasItsFirstRequestAnswered) {
    Server server("127.0.0.1:0", test_handler);
    ASSERT_FALSE(server.listen());
    std::promise<MaybeError> result;
    // Joined however the test ends: the shutdown ends serving.
    const std::jthread serving([&] { result.set_value(server.serve()); });
    const TcpTable tcp;
    Connection fresh(server.port()), silent(server.port());
    ASSERT_TRUE(eventually([&] { return tcp.queues(server.port())->unread == 0; })) << "not accepted";

    server.shutdown();
    fresh.send(make_request("GET", "/first"));
    const auto reply = fresh.read_reply();
    EXPECT_EQ(reply.body, "/first");
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(silent.closed_by_peer());
    EXPECT_EQ(result.get_future().wait_for(10s), std::future_status::ready);
}

// A shutdown ends even while connections keep arriving, as a closed server:
// one accepted while the shutdown walks the idle connections is closed too,
// after the moment of grace for its first request.
TEST(ServerShutdown, EndsWhileConnectionsKeepArriving) {
    for (int round = 0; round < 20; ++round) {
        Server server("127.0.0.1:0", test_handler);
        ASSERT_FALSE(server.listen());
        std::promise<MaybeError> result;
        std::thread serving([&] { result.set_value(server.serve()); });

        std::atomic<bool> stop{false};
        std::vector<int> clients;
        // The shutdown comes once this many clients are in, a different
        // moment of the arrivals each round.
        const size_t in_before_shutdown = 1 + round * 20;
        std::latch under_way(1);
        std::thread arriving([&, port = server.port()] {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            while (!stop && clients.size() < 2000) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                    ::close(fd);
                    break;  // the listener is closed
                }
                clients.push_back(fd);
                if (clients.size() == in_before_shutdown) under_way.count_down();
            }
            if (clients.size() < in_before_shutdown) under_way.count_down();  // the arrivals ended early
        });
        under_way.wait();
        server.shutdown();
        // Idle clients never send anything: only the server can end this.
        auto served = result.get_future();
        const bool ended = served.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "round " << round;
        if (ended) {
            // Closed, not failed: a connection accepted as the shutdown came
            // is no fault of accepting.
            const MaybeError err = served.get();
            EXPECT_TRUE(err && err->is(ServerClosed())) << "round " << round << ": " << (err ? err->text() : "none");
        }
        stop = true;
        arriving.join();
        for (int fd : clients) ::close(fd);
        serving.join();
        if (!ended) break;
    }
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

// An address the listener cannot use is an error value naming it, never an
// exception and never another port.
TEST(ServerListen, UnusableAddressIsAnErrorValue) {
    struct Case {
        std::string address, cause;
    } cases[] = {
        {"127.0.0.1:http", "invalid port"},
        {"127.0.0.1:65536", "invalid port"},
        {"127.0.0.1:70000", "invalid port"},
        {"127.0.0.1:-1", "invalid port"},
        {"127.0.0.1:80x", "invalid port"},
        {"127.0.0.1: 80", "invalid port"},
        {"127.0.0.1:", "invalid port"},
        {"127.0.0.1", "invalid port"},
        {"localhost:0", "invalid address"},
        {"127.0.0.256:0", "invalid address"},
    };
    for (const auto& c : cases) {
        Server server(c.address, test_handler);
        auto err = server.listen();
        ASSERT_TRUE(err) << c.address;
        EXPECT_EQ(err->text(), "listen tcp " + c.address + ": " + c.cause);
    }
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
