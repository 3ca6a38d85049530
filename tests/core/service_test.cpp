// The built service, started as a process, spoken to over TCP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "http_client.h"
#include "server_process.h"

namespace nodra::testing {
namespace {

// Matches a record only up to the milliseconds and leaves the time string open, so a test must
// append the zone ("Z" or "+01:00") and the closing quote itself.
const std::string kTime = R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})re";
const std::string kListen = R"re(,"level":"info","message":"listen http on 0\.0\.0\.0:46849"\})re";

// Adds 1 for each line that holds the Ping message, so the listen record and debug records do not
// count.
int count_ping_records(const ServerProcess& server) {
    int n = 0;
    for (const auto& line : server.stderr_lines()) n += line.find(R"("message":"Ping")") != std::string::npos;
    return n;
}

TEST(ServiceRouter, OutcomeTable) {
    ServerProcess server;
    const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
    struct Case {
        std::string method, target;
        int status;
        std::string location;  // empty: no redirect expected
        bool ping;             // a request-log record follows
    } cases[] = {
        {"POST", "/api/v1/events/status", 200, "", true},
        {"POST", "/api/v1/events/access", 200, "", true},
        {"POST", "/api/v1/events/status/", 301, "/api/v1/events/status", false},
        {"POST", "/api/v1/events/status/?a=1", 301, "/api/v1/events/status?a=1", false},
        {"POST", "//api/v1/events/access", 301, "/api/v1/events/access", false},
        {"POST", "/api/v1/events/./status?x=y", 301, "/api/v1/events/status?x=y", false},
        {"GET", "/api/v2/../v1/events/status", 301, "/api/v1/events/status", false},
        {"GET", "/a//b/", 301, "/a/b/", false},
        // The clean path goes out escaped again, the query as it came.
        {"GET", "//a%0D%0ASet-Cookie:%20x=1", 301, "/a%0D%0ASet-Cookie:%20x=1", false},
        {"GET", "//a%3Fb%23c%25?q=%3F", 301, "/a%3Fb%23c%25?q=%3F", false},
        {"GET", "/./caf%C3%A9%00", 301, "/caf%C3%A9%00", false},
        {"GET", "/api/v1/events/status", 200, "", false},
        {"GET", "/api/v1/events/status/", 200, "", false},
        {"PUT", "/api/v1/events/access", 200, "", false},
        {"DELETE", "/api/v1/events/access", 200, "", false},
        {"OPTIONS", "/api/v1/events/status", 200, "", false},
        {"post", "/api/v1/events/status", 200, "", false},
        {"POST", "/API/v1/events/status", 200, "", false},
        {"POST", "/SendAlarmData", 200, "", false},
        {"GET", "/", 200, "", false},
        {"GET", "/favicon.ico", 200, "", false},
    };
    // Running total of request logs expected since the server started. It reaches 2 after the
    // first two rows and must stay there, so a record that an unlogged row writes late still fails
    // the count on a later row.
    int pings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = exchange(make_request(c.method, c.target, "{}", json), kServicePort);
        EXPECT_EQ(r.status, c.status);
        if (!c.location.empty()) {
            EXPECT_EQ(r.header("Location"), c.location);
            EXPECT_EQ(r.body, "");
            EXPECT_FALSE(r.header("Content-Type"));
        } else {
            EXPECT_FALSE(r.header("Location"));
        }
        pings += c.ping;
        // The record is written after the reply; give it a moment.
        if (c.ping) server.wait_for_stderr(std::string(R"("uri":")") + c.target + "\"");
        EXPECT_EQ(count_ping_records(server), pings);
    }
}

TEST(ServiceRouter, NeverNotFoundOrNotAllowed) {
    ServerProcess server;
    // BREW stands for a method the service cannot know; it must get 200 like the usual ones.
    for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "BREW"}) {
        // Near misses of the real routes: a bare prefix, a parent path and a known path with one
        // letter too many.
        for (std::string target : {"/nope", "/api", "/api/v1/events", "/api/v1/events/statusx", "/x?y=z"}) {
            auto r = exchange(make_request(method, target), kServicePort);
            EXPECT_EQ(r.status, 200) << method << " " << target;
        }
    }
}

TEST(ServiceRecords, ListenAndRequestLogLayout) {
    // With TZ set to UTC the time ends in "Z", which both patterns below rely on.
    ServerProcess server({.env = {{"TZ", "UTC"}}});
    auto r = exchange(make_request("POST", "/api/v1/events/status?x=%22q%22", "{}"), kServicePort);
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(server.wait_for_stderr("\"message\":\"Ping\""));
    auto lines = server.stderr_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kTime + "Z\"" + kListen))) << lines[0];
    // The request log is the last record of a request. Other records may stand between it and the
    // listen record, so it is taken from the end and not by index.
    const std::string ping = lines.back();
    // The uri must keep its query escaped as sent. The duration is a whole number or has exactly
    // six decimals: 0 and 0.153000 match, 0.15 does not.
    EXPECT_TRUE(std::regex_match(
        ping, std::regex(kTime + R"re(Z","level":"info","method":"POST","uri":"/api/v1/events/status\?x=%22q%22","name":"Ping","duration":\d+(\.\d{6})?,"message":"Ping"\})re")))
        << ping;
}

// Many connections at once, so that the service answers several requests
// per wake-up and writes their records together: a client that has its reply
// finds its request's records in the log already, every record is whole on
// its line, each request's debug record comes before its request log, and a
// connection's requests come in the order they were made.
TEST(ServiceRecords, ConcurrentRequestsFindTheirRecordsWholeAndInOrder) {
    ServerProcess server;
    // 8 clients with 40 requests make 320 requests. Each leaves a debug record and a request log,
    // so 640 records follow the listen record.
    constexpr int kClients = 8, kRequests = 40;
    const auto target = [](int c, int n) { return "/api/v1/events/access?c=" + std::to_string(c) + "&n=" + std::to_string(n); };
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // The client number is copied because the loop changes it while threads start. The rest is
        // captured by reference and stays alive until the joins below.
        clients.emplace_back([&, c] {
            Connection connection(kServicePort);
            // A client sends its next request only after reading the last reply, which is what
            // gives the records of one connection a defined order.
            for (int n = 0; n < kRequests; ++n) {
                const std::string body = R"({"serialNumber":"T-)" + std::to_string(c) + "-" + std::to_string(n) +
                                         R"(","identification":{"code":"A1"}})";
                connection.send(make_request("POST", target(c, n), body, {{"Content-Type", "application/json"}}));
                EXPECT_EQ(connection.read_reply().status, 200);
                // Looks once, without waiting, since the record has to be there by the time the
                // reply is read. The quote pins the end of the uri, so n=1 cannot be met by n=10.
                EXPECT_NE(server.stderr_text().find(target(c, n) + "\""), std::string::npos)
                    << "no request log with the reply to " << target(c, n);
            }
        });
    }
    // The log is complete for the checks below only once all clients have their replies.
    for (auto& t : clients) t.join();

    // No TZ is set here, so any zone suffix is accepted. The match covers the full line, so a
    // record that starts or stops part way fails.
    const std::regex whole(kTime + R"re([^"]*","level":"(debug|info)",.*"\})re");
    // Recovers client and request number from the serial number sent in the body: T-3-17 gives
    // client 3, request 17.
    const std::regex dump(R"re("message":"Request: \{SerialNumber:T-(\d+)-(\d+) )re");
    const std::regex ping(R"re("uri":"/api/v1/events/access\?c=(\d+)&n=(\d+)")re");
    // The next request number due for each client, per kind of record. Between requests the two
    // are equal; between a debug record and its request log next_dump is one ahead. For request 5
    // the debug record needs 5 and 5 and leaves 6 and 5, then the request log makes it 6 and 6.
    // Records of different clients may interleave freely.
    std::vector<int> next_dump(kClients, 0), next_ping(kClients, 0);
    const auto lines = server.stderr_lines();
    for (size_t i = 1; i < lines.size(); ++i) {  // after the listen record
        ASSERT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
        std::smatch m;
        if (std::regex_search(lines[i], m, dump)) {
            const int c = std::stoi(m[1]), n = std::stoi(m[2]);
            EXPECT_EQ(n, next_dump[c]) << lines[i];
            EXPECT_EQ(next_ping[c], n) << "the request log of the request before comes first: " << lines[i];
            next_dump[c] = n + 1;
        } else if (std::regex_search(lines[i], m, ping)) {
            const int c = std::stoi(m[1]), n = std::stoi(m[2]);
            EXPECT_EQ(n, next_ping[c]) << lines[i];
            EXPECT_EQ(next_dump[c], n + 1) << "its debug record comes first: " << lines[i];
            next_ping[c] = n + 1;
        } else {
            ADD_FAILURE() << "unexpected record: " << lines[i];
        }
    }
    // The checks in the loop see only records that are present; these totals catch ones missing at
    // the end of a client's run.
    EXPECT_EQ(next_dump, std::vector<int>(kClients, kRequests));
    EXPECT_EQ(next_ping, std::vector<int>(kClients, kRequests));
}

// POSIX zone strings count hours west of UTC as positive, so an offset of -1 lies east and must be
// logged as +01:00.
TEST(ServiceRecords, OffsetIsFixedFromTheZoneAtStart) {
    // A zone one hour east of UTC, all year round.
    ServerProcess server({.env = {{"TZ", "<+01>-1"}}});
    auto lines = server.stderr_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kTime + "\\+01:00\"" + kListen))) << lines[0];
}

TEST(ServiceLifecycle, TakenPortIsOneFatalRecordAndExit255) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // Lets the bind succeed even if connections from earlier servers on this port still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kServicePort);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Listening matters: on Linux two sockets that both set SO_REUSEADDR may share a port as long
    // as neither listens.
    ASSERT_EQ(listen(fd, 1), 0);

    // This server never gets to listen, so waiting for that would not end well; the test waits for
    // its exit instead.
    ServerProcess server({.env = {{"TZ", "UTC"}}, .wait_until_listening = false});
    EXPECT_EQ(server.wait_exit(), 255);
    // The port is held until the process has exited, so it cannot become free during the attempt.
    close(fd);
    auto lines = server.stderr_lines();
    ASSERT_EQ(lines.size(), 1u) << server.stderr_text();
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(kTime + R"re(Z","level":"fatal","error":"could not run servers: fail to create http listener: listen tcp 0\.0\.0\.0:46849: bind: address already in use"\})re")))
        << lines[0];
}

TEST(ServiceLifecycle, ListensOnIPv6Too) {
    ServerProcess server;
    Connection c(kServicePort, "::1");
    c.send(make_request("GET", "/"));
    EXPECT_EQ(c.read_reply().status, 200);
}

TEST(ServiceLifecycle, SlowConnectionDoesNotHoldUpAnother) {
    ServerProcess server;
    // Keeps the connections open until the test ends; destroying them would end the stall.
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<Connection>(kServicePort));
        // Announces 100 body bytes but sends one, leaving the service waiting for the other 99.
        slow.back()->send("POST /api/v1/events/status HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
    }
    auto r = exchange(make_request("POST", "/api/v1/events/access", "{}"), kServicePort);
    EXPECT_EQ(r.status, 200);
}

// The soft open-files limit, commonly 1,024, is raised to the hard one at
// start, without a record saying so.
TEST(ServiceLimits, OpenFilesSoftLimitIsRaisedToTheHardOne) {
    ServerProcess server({.open_files = std::pair<rlim_t, rlim_t>{1024, 4096}});
    // The kernel's view of the running process, with the soft limit in the first column and the
    // hard one in the second.
    const std::string limits = read_file("/proc/" + std::to_string(server.pid()) + "/limits");
    EXPECT_TRUE(std::regex_search(limits, std::regex(R"(Max open files +4096 +4096 )"))) << limits;
    EXPECT_EQ(server.stderr_lines().size(), 1u) << server.stderr_text();
}

// How many of the descriptor numbers below `limit` a process has taken.
rlim_t descriptors_taken_below(pid_t pid, rlim_t limit) {
    rlim_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // Entries in this directory are named by descriptor number. A limit of 64 allows numbers 0
        // to 63, so a count of 64 means none is left to hand out.
        n += std::stoul(entry.path().filename().string()) < limit;
    }
    return n;
}

// With every descriptor taken, new connections wait, but a request already
// accepted is still captured: the capture file is held from the start.
TEST(ServiceLimits, ACaptureNeverFailsForWantOfDescriptors) {
    constexpr rlim_t kLimit = 64;
    // Soft and hard limits are equal, so raising the soft one at start gains nothing and the
    // descriptors can run out.
    ServerProcess server({.open_files = std::pair<rlim_t, rlim_t>{kLimit, kLimit}});
    Connection capturing(kServicePort);
    // The headers go out alone and the five body bytes are held back. The interim 100 reply shows
    // that the request was accepted before the crowd arrives.
    capturing.send("POST /capture HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    ASSERT_EQ(capturing.read_reply().status, 100);  // the handler is reading the body

    std::vector<std::unique_ptr<Connection>> crowd;
    // 64 connections are more than fit, as the service already holds some descriptors. The kernel
    // completes the surplus connects, which then wait to be accepted.
    for (rlim_t i = 0; i < kLimit; ++i) crowd.push_back(std::make_unique<Connection>(kServicePort));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (descriptors_taken_below(server.pid(), kLimit) < kLimit && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop may also have ended on its deadline, so the shortage is confirmed before the test
    // relies on it.
    ASSERT_EQ(descriptors_taken_below(server.pid(), kLimit), kLimit) << "the service did not run out of descriptors";

    capturing.send("abcde");
    const Reply reply = capturing.read_reply();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(read_file(server.workdir() + "/cam.cml"), "abcde");
    // Closing the crowd frees descriptors, which the next exchange needs because it opens a new
    // connection.
    crowd.clear();
    EXPECT_EQ(exchange(make_request("POST", "/after", "later"), kServicePort).status, 200);
    // The second capture has replaced the first instead of being appended to it.
    EXPECT_EQ(read_file(server.workdir() + "/cam.cml"), "later");
}

// A working directory where the capture file cannot be written is reported
// once, right after the listen record, instead of failing captures in silence.
TEST(ServiceLimits, AnUnwritableCaptureFileIsReportedAtStart) {
    // A directory under the capture file's name makes opening it for writing fail even for root,
    // whom permission bits would not stop.
    ServerProcess server({.prepare = [](const std::string& dir) {
        std::filesystem::create_directory(dir + "/cam.cml");
    }});
    // The report follows the listen record, so the log is read only after it has appeared.
    ASSERT_TRUE(server.wait_for_stderr("capture file"));
    const auto lines = server.stderr_lines();
    ASSERT_EQ(lines.size(), 2u) << server.stderr_text();
    EXPECT_NE(lines[0].find("listen http on"), std::string::npos);
    // The system's own error text follows the colon and is left unchecked.
    EXPECT_NE(lines[1].find(R"("level":"error","error":"open cam.cml: )"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(R"("message":"cannot open the capture file"})"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace nodra::testing
