// Camera requests against the built service: capture, alarm relay and scan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "alarm_push.h"
#include "fake_receiver.h"
#include "http_client.h"
#include "server_process.h"

namespace nodra::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTime = R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")re";
const std::string kReceiverReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Records after the listen record, without their time member.
std::vector<std::string> records_after_listen(const ServerProcess& server) {
    std::vector<std::string> out;
    auto lines = server.stderr_lines();
    for (size_t i = 1; i < lines.size(); ++i) {
        auto comma = lines[i].find(',');
        out.push_back(comma == std::string::npos ? lines[i] : lines[i].substr(comma + 1));
    }
    return out;
}

// The records of an alarm of the test's document (alarm_document) with the
// time 1700000000, on a host set to UTC, and the plates `first` and `second`
// (as patterns), from its smart type to the receiver's reply "ok".
std::vector<std::string> alarm_records(const std::string& first, const std::string& second) {
    return {
        R"re("level":"info","message":"SmartType: VEHICE"\})re",
        R"re("level":"info","message":"CurrentTime: 2023-11-14 22:13:20 \+0000 UTC"\})re",
        R"re("level":"info","message":"Mac: 58:5b:69:01:02:03"\})re",
        R"re("level":"info","message":"Sn: N5GB0001"\})re",
        R"re("level":"info","message":"PlateCount: 2"\})re",
        R"re("level":"info","message":"Plate: )re" + first + R"re("\})re",
        R"re("level":"info","message":"Plate: )re" + second + R"re("\})re",
        R"re("level":"debug","message":"Status: 200 OK"\})re",
        R"re("level":"debug","message":"Status: 200"\})re",
        R"re("level":"debug","message":"Response: ok"\})re",
    };
}

// The records after the listen record match `expected`, one pattern each, in order.
void expect_records(const ServerProcess& server, const std::vector<std::string>& expected) {
    auto records = records_after_listen(server);
    ASSERT_EQ(records.size(), expected.size()) << server.stderr_text();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(std::regex_match(records[i], std::regex(expected[i]))) << records[i];
    }
}

class CameraTest : public ::testing::Test {
protected:
    FakeReceiver receiver_{[](const std::string&) { return Answer{kReceiverReply}; }};
    ServerProcess server_{{.env = {{"TZ", "UTC"}, {"PLATE_RECEIVER_HOST", receiver_.host()}}}};
    std::string capture() { return read_file(server_.workdir() + "/cam.cml"); }
};

TEST_F(CameraTest, BodyLimitIsExactlyOneMebibyte) {
    std::string exact(1048576, 'x');
    auto r = exchange(make_request("PUT", "/upload?part=1", exact), kServicePort);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(capture(), exact);
    ASSERT_TRUE(server_.wait_for_stderr("Request: 1048576"));
    auto records = records_after_listen(server_);
    EXPECT_TRUE(std::regex_match(
        records.back(),
        std::regex(R"re("level":"info","IP":"127\.0\.0\.1:\d+","method":"PUT","uri":"/upload\?part=1","message":"Request: 1048576"\})re")))
        << records.back();

    Connection c(kServicePort);
    c.send(make_request("POST", "/upload", exact + "y"));
    auto over = c.read_reply();
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body, "can't read body\n");
    EXPECT_EQ(over.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(over.header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(capture(), exact);  // unchanged
    ASSERT_TRUE(server_.wait_for_stderr("Error reading body"));
    EXPECT_TRUE(std::regex_match(server_.stderr_lines().back(),
                                 std::regex(kTime + R"re(,"message":"Error reading body: http: request body too large"\})re")))
        << server_.stderr_lines().back();
}

TEST_F(CameraTest, EmptyBodyEmptiesTheCapture) {
    exchange(make_request("POST", "/x", "something"), kServicePort);
    EXPECT_EQ(capture(), "something");
    auto r = exchange("GET /favicon.ico HTTP/1.1\r\nHost: cam\r\n\r\n", kServicePort);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_EQ(capture(), "");
    ASSERT_TRUE(server_.wait_for_stderr("Request: 0"));
    struct stat st {};
    ASSERT_EQ(stat((server_.workdir() + "/cam.cml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(CameraTest, OnlyTheExactTargetsAreAlarmOrScan) {
    auto doc = alarm_document("1700000000", {"AB123", "CD456"});
    for (std::string target : {"/SendAlarmData?id=1", "/sendalarmdata", "/SendAlarmData/", "/rtscan?x=1", "/rtscan/"}) {
        auto r = exchange(make_request("POST", target, doc), kServicePort);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, "") << target;  // not the scan reply
    }
    EXPECT_EQ(capture(), doc);
    EXPECT_EQ(server_.stderr_text().find("SmartType"), std::string::npos);
    EXPECT_EQ(server_.stdout_text(), "");
    EXPECT_TRUE(receiver_.requests().empty());
}

TEST_F(CameraTest, AlarmIsLoggedPrintedAndForwarded) {
    auto doc = alarm_document("1700000000123", {"AB<1>&", "CD456"});
    auto r = exchange(make_request("POST", "/SendAlarmData", doc), kServicePort);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    ASSERT_TRUE(receiver_.wait_for_requests(1));
    ASSERT_TRUE(server_.wait_for_stderr("Response: ok"));

    const std::string json =
        R"({"CurrentTime":"2023-11-14 22:13:20 +0000 UTC","Mac":"58:5b:69:01:02:03","Plate":"CD456",)"
        R"("PlateCount":"2","SmartType":"VEHICE","Sn":"N5GB0001"})";
    EXPECT_EQ(server_.stdout_text(), "1700000000\n" + json + "\n");
    EXPECT_EQ(capture(), doc);

    std::string posted = receiver_.requests()[0];
    auto head_end = posted.find("\r\n\r\n");
    std::string head = posted.substr(0, head_end);
    EXPECT_EQ(posted.substr(head_end + 4), json);
    EXPECT_EQ(head.rfind("POST /new-plate HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(json.size())), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;

    std::vector<std::string> expected = {
        R"re("level":"info","IP":"127\.0\.0\.1:\d+","method":"POST","uri":"/SendAlarmData","message":"Request: \d+"\})re",
    };
    for (auto& record : alarm_records(R"re(AB\\u003c1>&)re", "CD456")) expected.push_back(record);
    expect_records(server_, expected);
}

TEST_F(CameraTest, AlarmTimeTakesTheFirstTenBytes) {
    struct Case {
        std::string current_time;
        std::string printed;  // empty: the conversion fails
    } cases[] = {
        {"1700000000999", "1700000000"},
        {"+123456789", "123456789"},
        {"0000000042", "42"},
        {" 170000000", ""},
        {"17000000x0", ""},
    };
    std::string expected_stdout;
    for (const auto& c : cases) {
        auto r = exchange(make_request("POST", "/SendAlarmData", alarm_document(c.current_time, {"A", "B"})),
                          kServicePort);
        EXPECT_EQ(r.status, 200);
        if (!c.printed.empty()) expected_stdout += c.printed + "\n";
    }
    ASSERT_TRUE(receiver_.wait_for_requests(3));
    auto out = split_lines(server_.stdout_text());
    std::string seconds_lines;
    for (const auto& line : out) {
        if (line.front() != '{') seconds_lines += line + "\n";
    }
    EXPECT_EQ(seconds_lines, expected_stdout);
    auto err = server_.stderr_text();
    EXPECT_NE(err.find(R"("message":"Error reading body: parsing \" 170000000\": invalid syntax")"), std::string::npos) << err;
}

TEST_F(CameraTest, AlarmStopsWithoutAPlateWhenDataIsMissing) {
    struct Case {
        std::string body;
        std::string last_record;  // the record that ends the alarm's processing
    } cases[] = {
        {"not xml at all", "Error reading body: "},
        {"<alarm/>", "Error reading body: expected element type \\u003cconfig> but have \\u003calarm>"},
        {alarm_document("17000", {"A", "B"}), "Error reading body: currentTime"},
        {alarm_document("1700000000", {}), "Error reading body: the alarm has 0 plate items"},
        {alarm_document("1700000000", {"ONLY"}), "Error reading body: the alarm has 1 plate items"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        size_t before = server_.stderr_lines().size();
        auto r = exchange(make_request("POST", "/SendAlarmData", c.body), kServicePort);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
        auto lines = server_.stderr_lines();
        ASSERT_GT(lines.size(), before);
        EXPECT_NE(lines.back().find(c.last_record), std::string::npos) << lines.back();
        EXPECT_EQ(lines.back().find("\"level\""), std::string::npos) << "a plain record has no level";
    }
    EXPECT_NE(server_.stderr_text().find("Plate: ONLY"), std::string::npos);
    // A whole alarm after them is forwarded, and it is the only one: none of
    // the alarms above sent a plate, not even late.
    exchange(make_request("POST", "/SendAlarmData", alarm_document("1700000000", {"A", "LAST"})), kServicePort);
    ASSERT_TRUE(receiver_.wait_for_requests(1));
    ASSERT_EQ(receiver_.requests().size(), 1u);
    EXPECT_NE(receiver_.requests()[0].find(R"("Plate":"LAST")"), std::string::npos) << receiver_.requests()[0];
}

TEST_F(CameraTest, ScanAnswersAfterThreeSecondsWithoutHoldingAThread) {
    // More scans at once than the service has threads; each waits on a timer.
    std::vector<std::future<std::pair<Reply, std::chrono::steady_clock::duration>>> scans;
    for (int i = 0; i < 20; ++i) {
        scans.push_back(std::async(std::launch::async, [i] {
            auto start = std::chrono::steady_clock::now();
            auto r = exchange(make_request(i % 2 ? "GET" : "POST", "/rtscan", "scan " + std::to_string(i)), kServicePort);
            return std::make_pair(r, std::chrono::steady_clock::now() - start);
        }));
    }
    // Meanwhile a terminal event is answered before any of the waiting scans.
    EXPECT_EQ(exchange(make_request("POST", "/api/v1/events/status", "{}"), kServicePort).status, 200);
    for (auto& f : scans) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    // A scan's records are written when it comes in, not when it is answered.
    EXPECT_TRUE(server_.wait_for_stderr(R"("level":"info","message":"Body: scan 7"})"));
    EXPECT_EQ(scans[7].wait_for(0s), std::future_status::timeout);
    for (auto& f : scans) {
        auto [r, took] = f.get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "code=0000");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("Content-Length"), "9");
        // Three seconds, and not much more: a wait of five would show here.
        EXPECT_GE(took, 3s);
        EXPECT_LT(took, 4500ms);
    }
}

TEST_F(CameraTest, ConcurrentCapturesNeverMix) {
    // Bodies of different lengths and contents, each telling which it is.
    constexpr int kCaptures = 200;
    auto body_of = [](int i) {
        return "capture " + std::to_string(i) + "\n" + std::string(50000 + 397 * i, static_cast<char>('A' + i % 26));
    };
    std::vector<std::future<int>> posts;
    for (int i = 0; i < kCaptures; ++i) {
        posts.push_back(std::async(std::launch::async, [i, &body_of] {
            return exchange(make_request("POST", "/cam/" + std::to_string(i), body_of(i)), kServicePort).status;
        }));
    }
    for (auto& p : posts) EXPECT_EQ(p.get(), 200);
    const std::string held = capture();
    int i = -1;
    ASSERT_EQ(std::sscanf(held.c_str(), "capture %d\n", &i), 1) << held.substr(0, 40);
    ASSERT_TRUE(i >= 0 && i < kCaptures) << i;
    EXPECT_TRUE(held == body_of(i)) << "capture " << i << " is not whole: " << held.size() << " bytes";
}

TEST_F(CameraTest, CaptureFileIsCreatedAgainAfterRemoval) {
    exchange(make_request("POST", "/a", "first"), kServicePort);
    ASSERT_EQ(std::remove((server_.workdir() + "/cam.cml").c_str()), 0);
    exchange(make_request("POST", "/a", "second"), kServicePort);
    EXPECT_EQ(capture(), "second");
}

// A capture that cannot be stored is a read failure to the camera, but the
// alarm is handled whole before the camera hears of it.
TEST_F(CameraTest, UnwritableCaptureIsAReadFailureThatKeepsTheAlarm) {
    // The file made at start is replaced by something that cannot be written.
    const std::string path = server_.workdir() + "/cam.cml";
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    auto r = exchange(make_request("POST", "/SendAlarmData", alarm_document("1700000000", {"A", "B"})), kServicePort);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "can't read body\n");
    ASSERT_EQ(receiver_.requests().size(), 1u);
    EXPECT_EQ(server_.stdout_text(),
              "1700000000\n"
              R"({"CurrentTime":"2023-11-14 22:13:20 +0000 UTC","Mac":"58:5b:69:01:02:03","Plate":"B",)"
              R"("PlateCount":"2","SmartType":"VEHICE","Sn":"N5GB0001"})"
              "\n");
    std::vector<std::string> expected = {
        R"re("message":"Error reading body: open cam.cml: is a directory"\})re",
    };
    for (auto& record : alarm_records("A", "B")) expected.push_back(record);
    expect_records(server_, expected);
}

// A capture cut short by a crash left its file beside cam.cml; it is removed.
TEST(CaptureFileAtStart, AnExistingCaptureKeepsItsContentUntilTheNextCapture) {
    ServerProcess server({.prepare = [](const std::string& dir) {
        std::ofstream(dir + "/cam.cml") << "the last capture before the restart";
        std::ofstream(dir + "/cam.cml.new") << "cut short";
    }});
    const std::string path = server.workdir() + "/cam.cml";
    EXPECT_EQ(read_file(path), "the last capture before the restart");
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    EXPECT_EQ(exchange(make_request("POST", "/x", "next"), kServicePort).status, 200);
    EXPECT_EQ(read_file(path), "next");
}

TEST_F(CameraTest, LargeUploadGetsContinue) {
    Connection c(kServicePort);
    c.send("POST /SendAlarmData HTTP/1.1\r\nHost: cam\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 100);
    c.send("<a/>\n");
    EXPECT_EQ(c.read_reply().status, 200);
    EXPECT_EQ(capture(), "<a/>\n");
}

}  // namespace
}  // namespace nodra::testing

namespace nodra::testing {
namespace {

// A plate that cannot be delivered: the alarm's records and reply are those of
// a delivered one, and one error record names the receiver and the whole error.
TEST(UndeliveredPlate, LeavesOneErrorRecord) {
    FakeReceiver broken([](const std::string&) { return Answer{"hello\r\n\r\n"}; });
    struct Case {
        std::string name;
        std::string receiver;
        std::string cause;  // what follows the receiver's URL in the error text
    } cases[] = {
        {"no connection", "127.0.0.1:1", R"re(Failed to connect to 127\.0\.0\.1 port 1 .*)re"},
        {"a reply that is not HTTP", broken.host(), R"re(.+)re"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server({.env = {{"TZ", "UTC"}, {"PLATE_RECEIVER_HOST", c.receiver}}});
        auto r = exchange(make_request("POST", "/SendAlarmData", alarm_document("1700000000", {"AB123", "CD456"})),
                          kServicePort);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
        ASSERT_TRUE(server.wait_for_stderr(R"("level":"error")"));

        auto records = records_after_listen(server);
        ASSERT_EQ(records.size(), 9u) << server.stderr_text();
        EXPECT_TRUE(std::regex_match(records[7], std::regex(R"re("level":"info","message":"Plate: CD456"\})re")));
        const std::string url = "http://" + c.receiver + "/new-plate";
        const std::string quoted_url = std::regex_replace(url, std::regex(R"([.])"), R"(\.)");
        EXPECT_TRUE(std::regex_match(
            records[8], std::regex(R"re("level":"error","receiver":")re" + quoted_url +
                                   R"re(","error":"can\\u0027t send request: can\\u0027t send request: Post \\")re" + quoted_url +
                                   R"re(\\": )re" + c.cause + R"re(","message":"Plate not delivered"\})re")))
            << records[8];
    }
}

TEST(PlateReceiverSetting, AValueThatIsNotHostAndPortStopsTheService) {
    ServerProcess server({.env = {{"PLATE_RECEIVER_HOST", "http://receiver/new-plate"}}, .wait_until_listening = false});
    EXPECT_EQ(server.wait_exit(), 255);
    auto lines = server.stderr_lines();
    ASSERT_EQ(lines.size(), 1u) << server.stderr_text();
    EXPECT_NE(lines[0].find(R"("level":"fatal")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("PLATE_RECEIVER_HOST"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace nodra::testing

// A plate receiver that fails in each way a remote peer can: the camera still
// gets its reply, and the service keeps no descriptor of the failed exchange.
namespace nodra::testing {
namespace {

// What the service has open once the descriptors of finished exchanges are
// closed: the count after it stopped changing for a while.
size_t settled_descriptors(const ServerProcess& server) {
    size_t count = server.open_descriptors();
    for (auto unchanged_since = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - unchanged_since < 300ms;) {
        std::this_thread::sleep_for(10ms);
        if (size_t now = server.open_descriptors(); now != count) {
            count = now;
            unchanged_since = std::chrono::steady_clock::now();
        }
    }
    return count;
}

// Posts an alarm per plate, all at once, and expects each camera to get the
// empty 200 reply.
void expect_every_camera_answered(const std::vector<std::string>& plates) {
    std::vector<std::future<Reply>> alarms;
    for (const auto& plate : plates) {
        alarms.push_back(std::async(std::launch::async, [plate] {
            return exchange(make_request("POST", "/SendAlarmData", alarm_document("1700000000", {"A", plate})),
                            kServicePort);
        }));
    }
    for (size_t i = 0; i < plates.size(); ++i) {
        SCOPED_TRACE(plates[i]);
        Reply r = alarms[i].get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
    }
}

void expect_no_descriptor_left(const ServerProcess& server, size_t before) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.open_descriptors() > before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(server.open_descriptors(), before) << "descriptors left behind";
}

unsigned short port_with_nobody_listening() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();  // closed again on return
}

TEST(PlateReceiverFaults, ReceiverDown) {
    const std::string host = "127.0.0.1:" + std::to_string(port_with_nobody_listening());
    ServerProcess server({.env = {{"PLATE_RECEIVER_HOST", host}}});
    // The first alarm sets up what lasts as long as the process.
    expect_every_camera_answered({"FIRST"});
    const size_t before = settled_descriptors(server);
    expect_every_camera_answered({"A1", "A2", "A3"});
    expect_no_descriptor_left(server, before);
}

// Each alarm's plate tells the receiver how to fail. The slow receiver costs
// the ten seconds of the client's limit; the others fail meanwhile.
TEST(PlateReceiverFaults, ReceiverSlowResettingOrRedirectingWithoutEnd) {
    FakeReceiver receiver([](const std::string& request) {
        auto plate_is = [&](const std::string& plate) {
            return request.find("\"Plate\":\"" + plate + "\"") != std::string::npos;
        };
        if (plate_is("SLOW")) return Answer{.bytes = "", .never = true};
        if (plate_is("RESET")) return Answer{.bytes = "", .reset = true};
        // A 307 repeats the POST with its body, so every hop is known for a loop.
        if (plate_is("LOOP")) return Answer{"HTTP/1.1 307 Temporary Redirect\r\nLocation: /new-plate\r\n"
                                            "Content-Length: 0\r\nConnection: close\r\n\r\n"};
        return Answer{kReceiverReply};
    });
    ServerProcess server({.env = {{"PLATE_RECEIVER_HOST", receiver.host()}}});
    expect_every_camera_answered({"FIRST"});
    ASSERT_TRUE(server.wait_for_stderr("Response: ok"));
    const size_t before = settled_descriptors(server);
    const size_t requests_before = receiver.requests().size();

    expect_every_camera_answered({"SLOW", "RESET", "LOOP"});
    expect_no_descriptor_left(server, before);
    // The loop was followed to the client's limit of ten redirects.
    EXPECT_EQ(receiver.requests().size() - requests_before, 1 + 1 + 11u);
}

}  // namespace
}  // namespace nodra::testing
