/*
 * Drives the plate sender over real loopback connections and compares what it sends, prints, logs
 * and returns with exact expectations. A typical test scripts a FakeReceiver with a function from
 * request to Answer, points the sender at its port through use(), and lets send_plate() run the
 * coroutines to completion. run() captures both output streams meanwhile and gathers everything
 * into an Outcome for the assertions. The receiver address is configured before the sending
 * starts, because SendPlate is given only the event. Two tests go beneath SendPlate: one calls
 * sendRequest with its own endpoint and method, the other hands a curl handle directly to
 * curl::async_perform.
 */
#include "camera/plate_sender.h"
#include "camera/http_post.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "camera/curl_driver.h"
#include "camera/curl_handles.h"
#include "fake_receiver.h"
#include "gzip.h"
#include "server_process.h"
#include "stderr_capture.h"

namespace nodra {
// Lets failed expectations on error values show their text.
void PrintTo(const Error& error, std::ostream* out) { *out << '"' << error.text() << '"'; }

namespace camera {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Answer;
using testing::FakeReceiver;

// Log records reduced to "level: message". Only the record's start is
// matched as a pattern: matching recurses for every character, and a
// message may be a mebibyte long.
std::vector<std::string> records(const std::string& text) {
    // Static, so the pattern is compiled once. It ends just after the quote that opens the
    // message, which makes the match length the offset of the message text.
    static const std::regex head(R"re(^\{"time":"[^"]+","level":"([a-z]+)","message":")re");
    std::vector<std::string> out;
    for (const auto& line : testing::split_lines(text)) {
        // The head has to fit in these 100 characters to be recognised. A line whose head is
        // longer is kept whole, like any other line that is not a log record.
        const std::string start = line.substr(0, 100);
        std::smatch match;
        if (std::regex_search(start, match, head) && line.ends_with("\"}")) {
            const size_t message = match.length(0);
            // The 2 drops the closing quote and brace. For
            // {"time":"T","level":"debug","message":"ok"} the head is 39 of 43 characters, so 43 -
            // 39 - 2 = 2 characters remain and the result is "debug: ok". Escapes inside the
            // message are left as they were written.
            out.push_back(match[1].str() + ": " + line.substr(message, line.size() - message - 2));
        } else {
            // Unrecognised output stays in the list, so a stray line on standard error fails a
            // comparison of records instead of vanishing.
            out.push_back(line);
        }
    }
    return out;
}

// Long records cut to their start and length, so that a failure shows them.
std::vector<std::string> shortened(std::vector<std::string> records) {
    for (auto& r : records) {
        // The length is part of the shortened text, so two records that differ by one byte in size
        // still compare unequal. "debug: Response: " plus 1048576 characters ends in "... (1048593
        // bytes)". A difference past the first 60 characters with equal length does not show.
        if (r.size() > 80) r = r.substr(0, 60) + "... (" + std::to_string(r.size()) + " bytes)";
    }
    return records;
}

// Success gets a text of its own, so a test that expects an error fails with a readable message
// instead of dereferencing an empty optional.
std::string error_text(const MaybeError& error) { return error ? error->text() : "(no error)"; }

// What one run() left behind. If a call never completes, finished stays below the number of calls
// and errors is shorter too, so tests assert finished before they index errors.
struct Outcome {
    int finished = 0;
    std::vector<MaybeError> errors;  // one per call, in the order they finished
    std::string out;
    std::vector<std::string> records;
};

// Runs the calls together on an io_context with one thread, with standard
// output and standard error captured.
template <class Call>
Outcome run(int calls, Call call) {
    Outcome outcome;
    asio::io_context io;
    testing::DescriptorCapture out(STDOUT_FILENO), err(STDERR_FILENO);
    for (int i = 0; i < calls; ++i) {
        // A coroutine lambda reaches its captures through the closure object, so call has to
        // outlive every coroutine made from it; as a parameter of run() it does. The handler
        // refers to outcome, which is declared before io and therefore destroyed after it.
        asio::co_spawn(io, call(), [&](std::exception_ptr exception, MaybeError error) {
            // Thrown from a handler, the exception leaves io.run() and run() itself, so the test
            // fails with it instead of counting the call as finished.
            if (exception) std::rethrow_exception(exception);
            ++outcome.finished;
            outcome.errors.push_back(std::move(error));
        });
    }
    // Returns once no work is left, so the captured text is read only after the calls have ended.
    io.run();
    outcome.out = out.text();
    outcome.records = records(err.text());
    return outcome;
}

// The entries are deliberately awkward for the JSON expected below: they are not in key order, and
// the plate holds two characters that get escaped and a byte that is not valid UTF-8. The space
// after \x80 also ends the hex escape, which would otherwise take in the 1.
const PlateEvent kEvent = {{"SmartType", "VEHICLE"},     {"CurrentTime", "2024-05-06 07:08:09 +0200 CEST"},
                           {"Mac", "00:1a:2b:3c:4d:5e"}, {"Sn", "SN-0042"},
                           {"PlateCount", "2"},          {"Plate", "B<&\x80 1"}};
const std::string kJson =
    R"({"CurrentTime":"2024-05-06 07:08:09 +0200 CEST","Mac":"00:1a:2b:3c:4d:5e","Plate":"B\u003c\u0026\ufffd 1",)"
    R"("PlateCount":"2","SmartType":"VEHICLE","Sn":"SN-0042"})";

// Content-Length counts the body as transmitted, so for a gzip body it is the compressed size.
// Each extra header must bring its own \r\n, since the blank line follows directly: reply("200
// OK", "ok") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok".
Answer reply(std::string status, std::string body, std::string headers = "") {
    return {"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" +
            body};
}

class PlateSenderTest : public ::testing::Test {
protected:
    // Must run before send_plate(), and again for each new receiver, as each listens on a port of
    // its own.
    void use(const FakeReceiver& receiver) {
        ASSERT_EQ(configure_plate_receiver("127.0.0.1:" + std::to_string(receiver.port())), std::nullopt);
    }

    Outcome send_plate(int calls = 1) {
        return run(calls, [] { return SendPlate(kEvent); });
    }

    // Builds the complete request text, header order included, so comparing it with what arrived
    // also catches a header that was added, lost or moved. Content-Length belongs to POST alone;
    // the GET that follows a redirect has neither length nor body.
    static std::string request(const FakeReceiver& receiver, const std::string& method, const std::string& path,
                               const std::string& body) {
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(receiver.port()) +
                           "\r\nUser-Agent: nodra-server/" NODRA_SERVER_VERSION "\r\nAccept-Encoding: gzip\r\n";
        // Decided by the method and not by whether the body is empty.
        if (method == "POST") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return head + "\r\n" + body;
    }
};

TEST_F(PlateSenderTest, PostsTheEventAndPrintsTheSameLine) {
    FakeReceiver receiver([](const std::string&) { return reply("200 OK", "stored"); });
    use(receiver);

    const Outcome outcome = send_plate();

    ASSERT_EQ(outcome.finished, 1);
    EXPECT_EQ(outcome.errors[0], std::nullopt);
    EXPECT_EQ(outcome.out, kJson + "\n");
    // POST to /new-plate, the body byte for byte with its length, and no
    // Content-Type, Expect or Accept header.
    EXPECT_EQ(receiver.requests(), std::vector{request(receiver, "POST", "/new-plate", kJson)});
    // The status is logged twice, first with its reason phrase and then as the bare number, and
    // the body comes last.
    EXPECT_EQ(outcome.records,
              (std::vector<std::string>{"debug: Status: 200 OK", "debug: Status: 200", "debug: Response: stored"}));
}

TEST_F(PlateSenderTest, IgnoresTheEnvironmentsProxy) {
    FakeReceiver receiver([](const std::string&) { return reply("200 OK", ""); });
    use(receiver);
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);

    // A post sent through the proxy at port 1 would not reach the receiver. The variables are
    // removed before the assertions, because a failing ASSERT leaves the test at once and would
    // pass them on to later tests.
    const Outcome outcome = send_plate();
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");

    ASSERT_EQ(outcome.finished, 1);
    EXPECT_EQ(outcome.errors[0], std::nullopt);
    EXPECT_EQ(receiver.requests().size(), 1u);
}

// One scripted answer with the records and the result it must lead to. error_start is only a
// prefix, since the rest of the text is the cause of the failure.
struct ReplyCase {
    const char* name;
    Answer answer;
    std::vector<std::string> records;
    std::string error_start;  // empty: success
};

// A reply's body is read up to 1 MiB after decoding: past that the exchange
// ends as a failed body read, and no record holds more than the 1 MiB.
TEST_F(PlateSenderTest, LogsAndReturnsWhatTheReceiverAnswers) {
    constexpr size_t kLimit = 1048576;
    const std::vector<std::string> whole_limit = {"debug: Status: 200 OK", "debug: Status: 200",
                                                  "debug: Response: " + std::string(kLimit, 'x')};
    // The status is logged before the body is read, so a reply whose body fails still leaves these
    // two records and no response record.
    const std::vector<std::string> status_only = {"debug: Status: 200 OK", "debug: Status: 200"};
    const std::string too_long = "can't send request: can't read body: the body is longer than 1048576 bytes";
    const std::string gzip_coded = "Content-Encoding: gzip\r\n";
    // The length is passed explicitly because the data contains zero bytes; without it the string
    // would end after the third byte.
    const std::string gzipped(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\xc8\x49\x2c\x49\x55\x28\x2e\xc9\x2f\x4a\x4d"
        "\x01\x00\x18\x71\x0c\x26\x0c\x00\x00\x00",
        32);  // "plate stored"
    // The error texts separate two stages. A failure before a usable final status logs nothing and
    // names the Post, while a failure afterwards keeps the status records and says that the body
    // can't be read. The limit applies to decoded bytes, hence the pairs at 1048576 and 1048577,
    // plain and compressed. In the chunked case 10000 is hexadecimal for 65536, so 256 pieces make
    // 16 MiB; sixteen pieces reach the limit exactly and the seventeenth passes it.
    const ReplyCase cases[] = {
        {"an error status is a reply like any other",
         reply("500 Internal Server Error", "database down"),
         {"debug: Status: 500 Internal Server Error", "debug: Status: 500", "debug: Response: database down"},
         ""},
        {"the reason phrase as sent",
         reply("404 Nobody Here", ""),
         {"debug: Status: 404 Nobody Here", "debug: Status: 404", "debug: Response: "},
         ""},
        {"a gzip body is decoded",
         reply("200 OK", gzipped, gzip_coded),
         {"debug: Status: 200 OK", "debug: Status: 200", "debug: Response: plate stored"},
         ""},
        {"a chunked body",
         Answer{"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nplat\r\n2\r\ne!\r\n0\r\n\r\n"},
         {"debug: Status: 201 Created", "debug: Status: 201", "debug: Response: plate!"},
         ""},
        {"the connection closes inside the body",
         Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part"},
         {"debug: Status: 200 OK", "debug: Status: 200"},
         "can't send request: can't read body: "},
        {"a gzip body that does not decode",
         reply("200 OK", "not gzip at all", gzip_coded),
         {"debug: Status: 200 OK", "debug: Status: 200"},
         "can't send request: can't read body: "},
        {"an informational reply first",
         Answer{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
         {"debug: Status: 200 OK", "debug: Status: 200", "debug: Response: ok"},
         ""},
        {"only an informational reply",
         Answer{"HTTP/1.1 100 Continue\r\n\r\n"},
         {},
         "can't send request: can't send request: Post \""},
        {"the connection closes before any reply", Answer{""}, {}, "can't send request: can't send request: Post \""},
        {"a reply that is not HTTP", Answer{"hello\r\n\r\n"}, {}, "can't send request: can't send request: Post \""},
        {"a body of exactly the limit", reply("200 OK", std::string(kLimit, 'x')), whole_limit, ""},
        {"a body one byte longer", reply("200 OK", std::string(kLimit + 1, 'x')), status_only, too_long},
        {"inflating to exactly the limit", reply("200 OK", testing::gzip_of('x', kLimit), gzip_coded), whole_limit,
         ""},
        {"inflating to one byte more", reply("200 OK", testing::gzip_of('x', kLimit + 1), gzip_coded), status_only,
         too_long},
        {"a small reply inflating to 64 MiB", reply("200 OK", testing::gzip_of('\0', 64 << 20), gzip_coded),
         status_only, too_long},
        {"16 MiB in chunks",
         Answer{.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                .piece = "10000\r\n" + std::string(0x10000, 'y') + "\r\n",
                .pieces = 256},
         status_only, too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReceiver receiver([&](const std::string&) { return c.answer; });
        use(receiver);

        const Outcome outcome = send_plate();

        ASSERT_EQ(outcome.finished, 1);
        // The event is printed whatever the receiver answers, also when the exchange ends in an
        // error.
        EXPECT_EQ(outcome.out, kJson + "\n");
        EXPECT_EQ(shortened(outcome.records), shortened(c.records));
        if (c.error_start.empty()) {
            EXPECT_EQ(outcome.errors[0], std::nullopt);
        } else {
            EXPECT_THAT(error_text(outcome.errors[0]), StartsWith(c.error_start));
        }
    }
}

TEST_F(PlateSenderTest, FollowsRedirects) {
    struct Case {
        const char* status;
        std::string method;  // of the request that follows
        std::string body;
    };
    // 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 repeat method and body
    // unchanged.
    const Case cases[] = {
        {"301 Moved Permanently", "GET", ""},
        {"302 Found", "GET", ""},
        {"303 See Other", "GET", ""},
        {"307 Temporary Redirect", "POST", kJson},
        {"308 Permanent Redirect", "POST", kJson},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        FakeReceiver receiver([&](const std::string& request) {
            // The spaces around the path tie the match to the request line, so only the first
            // request is redirected and the one for /moved gets the final answer.
            return request.find(" /new-plate ") != std::string::npos ? reply(c.status, "", "Location: /moved\r\n")
                                                                     : reply("200 OK", "moved here");
        });
        use(receiver);

        const Outcome outcome = send_plate();

        ASSERT_EQ(outcome.finished, 1);
        EXPECT_EQ(outcome.errors[0], std::nullopt);
        EXPECT_EQ(receiver.requests(), (std::vector{request(receiver, "POST", "/new-plate", kJson),
                                                    request(receiver, c.method, "/moved", c.body)}));
        // Only the final reply is logged; the redirect's own status leaves no record.
        EXPECT_EQ(outcome.records, (std::vector<std::string>{"debug: Status: 200 OK", "debug: Status: 200",
                                                             "debug: Response: moved here"}));
    }
}

// Only HTTP and HTTPS are followed: a receiver cannot make the service read
// a local file, or speak another protocol, on its behalf.
TEST_F(PlateSenderTest, RedirectsToOtherSchemesAreRefused) {
    for (const std::string location : {"file:///etc/hostname", "ftp://127.0.0.1:1/plate", "dict://127.0.0.1:1/"}) {
        SCOPED_TRACE(location);
        FakeReceiver receiver(
            [&](const std::string&) { return reply("302 Found", "", "Location: " + location + "\r\n"); });
        use(receiver);

        const Outcome outcome = send_plate();

        ASSERT_EQ(outcome.finished, 1);
        // The prefix stops after the second "can't " and so leaves open at which stage the
        // redirect is refused.
        EXPECT_THAT(error_text(outcome.errors[0]), StartsWith("can't send request: can't "));
        EXPECT_EQ(receiver.requests().size(), 1u);
        for (const auto& r : outcome.records) EXPECT_THAT(r, Not(StartsWith("debug: Response: "))) << r;
    }
}

TEST_F(PlateSenderTest, StopsAfterTenRedirects) {
    // Every request is redirected again, so only the sender's own limit can end the exchange.
    FakeReceiver receiver([](const std::string&) { return reply("302 Found", "", "Location: /again\r\n"); });
    use(receiver);

    const Outcome outcome = send_plate();

    ASSERT_EQ(outcome.finished, 1);
    EXPECT_THAT(error_text(outcome.errors[0]), StartsWith("can't send request: can't send request: "));
    // The original POST and the ten redirects that were followed: 1 + 10 = 11. The eleventh reply
    // is a redirect too and becomes the error.
    EXPECT_EQ(receiver.requests().size(), 11u);
    EXPECT_EQ(outcome.records, std::vector<std::string>{});
}

TEST_F(PlateSenderTest, ConnectionRefused) {
    unsigned short port;
    {
        asio::io_context io;
        // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of
        // the block, which leaves a port number that was just free and has no listener.
        tcp::acceptor unused(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = unused.local_endpoint().port();
    }
    ASSERT_EQ(configure_plate_receiver("127.0.0.1:" + std::to_string(port)), std::nullopt);

    const Outcome outcome = send_plate();

    ASSERT_EQ(outcome.finished, 1);
    const std::string prefix =
        "can't send request: can't send request: Post \"http://127.0.0.1:" + std::to_string(port) + "/new-plate\": ";
    EXPECT_THAT(error_text(outcome.errors[0]), StartsWith(prefix));
    EXPECT_GT(error_text(outcome.errors[0]).size(), prefix.size());  // the cause follows
    EXPECT_EQ(outcome.out, kJson + "\n");
    EXPECT_EQ(outcome.records, std::vector<std::string>{});
}

TEST_F(PlateSenderTest, RequestsThatCannotBeBuiltAreNotSent) {
    FakeReceiver receiver([](const std::string&) { return reply("200 OK", ""); });
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/new-plate";
    struct Case {
        std::string endpoint, method, error_start;
    };
    // The first case names a live receiver, so the empty request list at the end shows that the
    // method was rejected before anything was sent.
    const Case cases[] = {
        {endpoint, "PUT", "can't create request: unsupported method \"PUT\""},
        {"http://bad host/new-plate", "POST", "can't create request: parse \"http://bad host/new-plate\": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_start);
        // The return type is spelled out because a coroutine lambda cannot have it deduced.
        const Outcome outcome = run(1, [&]() -> asio::awaitable<MaybeError> {
            co_return (co_await sendRequest(c.endpoint, c.method, kJson)).error;
        });
        ASSERT_EQ(outcome.finished, 1);
        EXPECT_THAT(error_text(outcome.errors[0]), StartsWith(c.error_start));
    }
    EXPECT_EQ(receiver.requests(), std::vector<std::string>{});
}

TEST_F(PlateSenderTest, HundredsOfPostsProceedSideBySideOnOneThread) {
    constexpr int kPosts = 200;
    // All posts share the single thread that runs the io_context, so a post that blocked while
    // waiting for its answer would keep the others from starting, and the receiver would never see
    // 200 waiting together.
    FakeReceiver receiver([](const std::string&) { return reply("200 OK", "ok"); }, kPosts);
    use(receiver);

    const Outcome outcome = send_plate(kPosts);

    ASSERT_EQ(outcome.finished, kPosts);
    EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), std::nullopt), kPosts);
    // Every post was waiting for its answer at the same time.
    EXPECT_EQ(receiver.most_waiting(), static_cast<size_t>(kPosts));
    // Complete lines are compared, so output of one post mixed into the line of another would fail
    // here.
    EXPECT_EQ(testing::split_lines(outcome.out), std::vector<std::string>(kPosts, kJson));
    // Records of different posts may interleave, so they are counted instead of compared in
    // sequence.
    EXPECT_EQ(std::count(outcome.records.begin(), outcome.records.end(), "debug: Response: ok"), kPosts);
}

// With a plain callback nothing but the operation itself keeps the
// io_context from running out of work while the transfer is under way.
TEST(CurlDriver, CompletesOnTheHandlersExecutor) {
    FakeReceiver receiver([](const std::string&) { return Answer{"HTTP/1.1 204 No Content\r\n\r\n"}; });
    curl::EasyHandle easy = curl::make_easy();
    ASSERT_TRUE(easy);
    const std::string url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/";
    ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str()), CURLE_OK);
    asio::io_context io;
    // Stays empty if the handler never runs, which then fails the comparison with CURLE_OK.
    std::optional<CURLcode> result;
    std::thread::id ran_on;

    curl::async_perform(easy.get(), asio::bind_executor(io, [&](curl::TransferResult done) {
                            result = done.code;
                            ran_on = std::this_thread::get_id();
                        }));
    io.run();

    EXPECT_EQ(result, CURLE_OK);
    // io.run() was called on this thread, so equal ids mean the handler went through the executor
    // bound to it and was not called on some other thread.
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(PlateSenderTest, ReceiverThatNeverAnswersTimesOutSlow) {
    // Unlike the earlier case that closes the connection without a reply, this answer sets the
    // second field, and the exchange ends only by the sender's time limit.
    FakeReceiver receiver([](const std::string&) { return Answer{"", true}; });
    use(receiver);

    // A steady clock, so that an adjustment of the system time cannot distort the measured span.
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = send_plate();
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_EQ(outcome.finished, 1);
    EXPECT_THAT(error_text(outcome.errors[0]), StartsWith("can't send request: can't send request: Post \""));
    // Ten seconds for the whole exchange, and not much more: a limit of
    // twenty would show here.
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 13s);
    // A timed-out post is not sent a second time.
    EXPECT_EQ(receiver.requests().size(), 1u);
    EXPECT_EQ(outcome.records, std::vector<std::string>{});
}

}  // namespace
}  // namespace camera
}  // namespace nodra
