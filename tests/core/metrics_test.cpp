// The metrics listener of the built service: what a scrape says after known
// traffic, read by this test and by a strict parser of the text format.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "alarm_push.h"
#include "fake_receiver.h"
#include "http_client.h"
#include "server_process.h"

namespace nodra::testing {
namespace {

constexpr unsigned short kMetricsPort = 9464;
const std::string kMetricsListen = "127.0.0.1:" + std::to_string(kMetricsPort);
const std::vector<std::pair<std::string, std::string>> kJSON = {{"Content-Type", "application/json"}};

// Each sample of a scrape by its name and labels as written, such as
// `nodra_server_http_requests_total{route="status",code="200"}`.
std::map<std::string, double> samples(const std::string& scrape) {
    std::map<std::string, double> out;
    for (const auto& line : split_lines(scrape)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

// The metrics listener opens beside the main one, a moment after it.
void wait_for_metrics_listener(const ServerProcess& server) {
    ASSERT_TRUE(server.wait_for_stderr("\"listen metrics on " + kMetricsListen + "\""));
}

Reply scrape() { return exchange(make_request("GET", "/metrics"), kMetricsPort); }

// A receiver that answers every plate but those read as "LOST", whose
// connection it resets: one plate delivered and one not.
Answer answer_plate(const std::string& request) {
    if (request.find("LOST") != std::string::npos) return Answer{.bytes = "", .reset = true};
    return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
}

class MetricsTest : public ::testing::Test {
protected:
    FakeReceiver receiver_{answer_plate};
    ServerProcess server_{{.env = {{"PLATE_RECEIVER_HOST", receiver_.host()}, {"METRICS_LISTEN", kMetricsListen}}}};
    void SetUp() override { wait_for_metrics_listener(server_); }

    void send(const std::string& method, const std::string& target, const std::string& body, int status,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        SCOPED_TRACE(method + " " + target);
        EXPECT_EQ(exchange(make_request(method, target, body, headers), kServicePort).status, status);
    }
    void send_known_traffic() {
        send("POST", "/api/v1/events/status", "{}", 200, kJSON);
        send("POST", "/api/v1/events/status", "{}", 200, kJSON);
        send("POST", "/api/v1/events/status", R"({"model":"x",})", 400, kJSON);
        send("POST", "/api/v1/events/access", "{}", 200, kJSON);
        send("POST", "/SendAlarmData", alarm_document("1700000000", {"AB123", "CD456"}), 200);
        send("POST", "/SendAlarmData", alarm_document("1700000000", {"AB123", "LOST"}), 200);
        // The main port never serves metrics: this is a camera's request, captured.
        const Reply main_port = exchange(make_request("GET", "/metrics"), kServicePort);
        EXPECT_EQ(main_port.status, 200);
        EXPECT_EQ(main_port.body, "");
    }
};

TEST_F(MetricsTest, ScrapeCountsTheTrafficSent) {
    send_known_traffic();
    const Reply r = scrape();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const auto got = samples(r.body);
    const std::map<std::string, double> want = {
        {R"(nodra_server_http_requests_total{route="status",code="200"})", 2},
        {R"(nodra_server_http_requests_total{route="status",code="400"})", 1},
        {R"(nodra_server_http_requests_total{route="access",code="200"})", 1},
        {R"(nodra_server_http_requests_total{route="catch_all",code="200"})", 3},
        {R"(nodra_server_http_request_duration_seconds_count{route="status"})", 3},
        {R"(nodra_server_http_request_duration_seconds_bucket{route="status",le="+Inf"})", 3},
        {R"(nodra_server_http_request_duration_seconds_count{route="access"})", 1},
        {R"(nodra_server_http_request_duration_seconds_count{route="catch_all"})", 3},
        {"nodra_server_plates_sent_total", 1},
        {"nodra_server_plates_not_delivered_total", 1},
        {"nodra_server_captures_stored_total", 3},
        {"nodra_server_captures_failed_total", 0},
        {"nodra_server_scans_waiting", 0},
        {R"(nodra_server_build_info{version=")" NODRA_SERVER_VERSION R"("})", 1},
    };
    for (const auto& [name, value] : want) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(got.contains(name)) << r.body;
        EXPECT_EQ(got.at(name), value);
    }
    // The status route's three requests took a little time, and the buckets
    // count them cumulatively.
    EXPECT_GT(got.at(R"(nodra_server_http_request_duration_seconds_sum{route="status"})"), 0);
    EXPECT_LE(got.at(R"(nodra_server_http_request_duration_seconds_bucket{route="status",le="0.0005"})"),
              got.at(R"(nodra_server_http_request_duration_seconds_bucket{route="status",le="5"})"));
    // One connection held open, and the scrape's own: the traffic's
    // connections are closed, once the service has seen their ends.
    Connection held(kServicePort);
    double open = 0;
    for (int i = 0; i < 100 && open != 2; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        open = samples(scrape().body).at("nodra_server_open_connections");
    }
    EXPECT_EQ(open, 2);
    EXPECT_GT(got.at("process_open_fds"), 3);
    EXPECT_LE(got.at("process_open_fds"), got.at("process_max_fds"));
    // Nothing on the metrics port is logged.
    EXPECT_EQ(server_.stderr_text().find(R"("uri":"/metrics")"), server_.stderr_text().rfind(R"("uri":"/metrics")"));
}

// Debian's prometheus_client reads the scrape with its strict parser: any
// line it cannot take fails the test.
TEST_F(MetricsTest, StrictParserReadsTheScrape) {
    send_known_traffic();
    const Reply r = scrape();
    ASSERT_EQ(r.status, 200);
    const std::string path = server_.workdir() + "/scrape.txt";
    {
        std::FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fwrite(r.body.data(), 1, r.body.size(), file);
        std::fclose(file);
    }
    const std::string program =
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "families = {f.name: f for f in text_string_to_metric_families(open(sys.argv[1]).read())}\n"
        "requests = families['nodra_server_http_requests']\n"
        "assert requests.type == 'counter', requests.type\n"
        "status = [s.value for s in requests.samples if s.labels == {'route': 'status', 'code': '200'}]\n"
        "assert status == [2.0], status\n"
        "assert families['nodra_server_http_request_duration_seconds'].type == 'histogram'\n"
        "assert families['nodra_server_build_info'].samples[0].labels['version']\n"
        "print(len(families), 'families')\n";
    const std::string script = server_.workdir() + "/parse.py";
    std::FILE* file = std::fopen(script.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(program.c_str(), file);
    std::fclose(file);
    const int status = std::system(("/usr/bin/python3 " + script + " " + path).c_str());
    EXPECT_EQ(status, 0) << r.body;
}

TEST_F(MetricsTest, OnlyGetMetricsIsServed) {
    struct Case {
        std::string method, target;
        int status;
    } cases[] = {
        {"GET", "/metrics", 200},  {"HEAD", "/metrics", 200}, {"POST", "/metrics", 405},
        {"DELETE", "/metrics", 405}, {"GET", "/", 404},        {"GET", "/api/v1/events/status", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const Reply r = exchange(make_request(c.method, c.target), kMetricsPort, c.method == "HEAD");
        EXPECT_EQ(r.status, c.status);
        if (c.status == 405) {
            EXPECT_EQ(r.header("Allow"), "GET, HEAD");
        }
    }
    // Nothing there is captured or logged as a camera's request.
    EXPECT_EQ(read_file(server_.workdir() + "/cam.cml"), "");
    EXPECT_EQ(server_.stderr_text().find("\"uri\""), std::string::npos) << server_.stderr_text();
}

// A scrape's head is small: the metrics listener holds at most 8 KiB of one
// and refuses a larger one (431), where the main port takes one of 1 MiB.
TEST_F(MetricsTest, HeadsOfMoreThanEightKibibytesAreRefused) {
    const auto padded = [](size_t head_bytes) {
        const std::string bare = make_request("GET", "/metrics", "", {{"X-Pad", ""}});
        return make_request("GET", "/metrics", "", {{"X-Pad", std::string(head_bytes - bare.size(), 'p')}});
    };
    EXPECT_EQ(exchange(padded(8 << 10), kMetricsPort).status, 200);
    EXPECT_EQ(exchange(padded((8 << 10) + 1), kMetricsPort).status, 431);
    EXPECT_EQ(exchange(padded((8 << 10) + 1), kServicePort).status, 200);
}

TEST_F(MetricsTest, ScanWaitingIsCounted) {
    Connection scan(kServicePort);
    scan.send(make_request("POST", "/rtscan", "code"));
    // The scan waits three seconds for its reply; look while it does.
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        seen = samples(scrape().body)["nodra_server_scans_waiting"] == 1;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(scan.read_reply().body, "code=0000");
    EXPECT_EQ(samples(scrape().body)["nodra_server_scans_waiting"], 0);
}

// With the outbox on, a plate the receiver never takes waits and is retried.
TEST(MetricsOutbox, WaitingAndRetriedPlatesAreCounted) {
    FakeReceiver receiver(answer_plate);
    ServerProcess server({.env = {{"PLATE_RECEIVER_HOST", receiver.host()},
                                  {"METRICS_LISTEN", kMetricsListen},
                                  {"PLATE_RETRY_FOR", "15m"}}});
    wait_for_metrics_listener(server);
    EXPECT_EQ(exchange(make_request("POST", "/SendAlarmData", alarm_document("1700000000", {"AB123", "CD456"})),
                       kServicePort).status, 200);
    EXPECT_EQ(exchange(make_request("POST", "/SendAlarmData", alarm_document("1700000000", {"AB123", "LOST"})),
                       kServicePort).status, 200);
    // The first retry comes a second after the first attempt.
    std::map<std::string, double> got;
    for (int i = 0; i < 200 && got["nodra_server_plate_retries_total"] < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        got = samples(scrape().body);
    }
    EXPECT_GE(got["nodra_server_plate_retries_total"], 1);
    EXPECT_EQ(got["nodra_server_plates_waiting"], 1);
    EXPECT_EQ(got["nodra_server_plates_sent_total"], 1);
    EXPECT_EQ(got["nodra_server_plates_not_delivered_total"], 1);
    EXPECT_EQ(got["nodra_server_plates_dropped_total"], 0);
}

TEST(MetricsListen, UnreadableSettingIsFatal) {
    for (const std::string value : {"9464", "localhost:9464", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:", "::1:9464",
                                    "[127.0.0.1]:9464", "127.0.0.1:94x"}) {
        SCOPED_TRACE(value);
        ServerProcess service({.env = {{"METRICS_LISTEN", value}}, .wait_until_listening = false});
        EXPECT_EQ(service.wait_exit(), 255);
        EXPECT_TRUE(std::regex_search(service.stderr_text(),
                                      std::regex(R"re("level":"fatal","error":"invalid METRICS_LISTEN \\")re")))
            << service.stderr_text();
    }
}

TEST(MetricsListen, UnsetOrEmptyOpensNoListener) {
    for (const std::string value : {"", "unset"}) {
        SCOPED_TRACE(value);
        ServerProcess service(value == "unset" ? ServerProcess::Options{} : ServerProcess::Options{.env = {{"METRICS_LISTEN", value}}});
        EXPECT_EQ(exchange(make_request("GET", "/", ""), kServicePort).status, 200);
        EXPECT_EQ(service.stderr_text().find("listen metrics"), std::string::npos);
        EXPECT_THROW(Connection connection(kMetricsPort), std::exception);
    }
}

TEST(MetricsListen, IPv6LiteralListens) {
    ServerProcess service({.env = {{"METRICS_LISTEN", "[::1]:9464"}}});
    ASSERT_TRUE(service.wait_for_stderr("listen metrics on ::1:9464"));
    Connection connection(kMetricsPort, "::1");
    connection.send(make_request("GET", "/metrics"));
    EXPECT_EQ(connection.read_reply().status, 200);
}

}  // namespace
}  // namespace nodra::testing
