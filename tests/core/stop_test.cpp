// The built service stopped by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <thread>

#include "fake_receiver.h"
#include "http_client.h"
#include "server_process.h"

namespace nodra::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kServerClosed = R"("level":"info","error":"http server: http: Server closed")";
const std::string kReceiverReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
const std::string kAlarm =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<config version=\"1.0\" xmlns=\"http://www.example.com/ver10\">"
    "<smartType>VEHICE</smartType><currentTime>1700000000123</currentTime>"
    "<mac>58:5b:69:01:02:03</mac><sn>N5GB0001</sn><plateCount>2</plateCount>"
    "<listInfo count=\"2\"><item><plateNumber>AB123</plateNumber></item>"
    "<item><plateNumber>CD456</plateNumber></item></listInfo></config>\n";

// Sends a scan and waits until the service has it: its record is written
// before its three-second wait begins.
std::unique_ptr<Connection> start_scan(const ServerProcess& server) {
    auto scan = std::make_unique<Connection>(kServicePort);
    scan->send(make_request("GET", "/rtscan"));
    EXPECT_TRUE(server.wait_for_stderr(R"("uri":"/rtscan")"));
    return scan;
}

::testing::AssertionResult killed_by(std::optional<int> status, int signal) {
    if (!status) return ::testing::AssertionFailure() << "still running";
    if (!WIFSIGNALED(*status)) return ::testing::AssertionFailure() << "exited with status " << WEXITSTATUS(*status);
    if (WTERMSIG(*status) != signal) return ::testing::AssertionFailure() << "killed by " << strsignal(WTERMSIG(*status));
    return ::testing::AssertionSuccess();
}

// The scan's reply waits three seconds: a stop signal that came after it was
// asked for lets it finish, then ends the process by that signal, with the
// server-closed record of a server that was shut down. An idle connection
// does not hold the stop up.
TEST(ServiceStop, EachStopSignalLetsTheScanInProgressFinishThenEndsByIt) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        ServerProcess server;
        Connection idle(kServicePort);
        auto scan = start_scan(server);
        ASSERT_EQ(kill(server.pid(), signal), 0);
        EXPECT_TRUE(idle.closed_by_peer());
        const Reply reply = scan->read_reply();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "code=0000");
        EXPECT_TRUE(killed_by(server.wait_status(), signal));
        EXPECT_NE(server.stderr_text().find(kServerClosed), std::string::npos) << server.stderr_text();
    }
}

TEST(ServiceStop, WithNothingInProgressItEndsAtOnce) {
    ServerProcess server;
    Connection idle(kServicePort);
    EXPECT_EQ(exchange(make_request("POST", "/api/v1/events/status", "{}"), kServicePort).status, 200);
    const auto start = Clock::now();
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_TRUE(killed_by(server.wait_status(), SIGTERM));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::cout << "an idle service ended " << took.count() << " ms after SIGTERM\n";
    // Far below the drain's limit of 15 seconds: nothing waited for it. (The
    // margin is for a loaded machine.)
    EXPECT_LT(took, 5s);
}

// The alarm's exchange with the plate receiver, under way when the stop
// comes, ends: the plate is printed and posted, the capture stored, and the
// camera answered.
TEST(ServiceStop, AnAlarmInProgressIsForwardedAndAnswered) {
    std::promise<void> posted;
    FakeReceiver receiver([&posted](const std::string&) {
        posted.set_value();
        std::this_thread::sleep_for(1s);  // the stop comes meanwhile
        return Answer{kReceiverReply};
    });
    ServerProcess server({.env = {{"TZ", "UTC"}, {"PLATE_RECEIVER_HOST", receiver.host()}}});
    Connection camera(kServicePort);
    camera.send(make_request("POST", "/SendAlarmData", kAlarm));
    ASSERT_EQ(posted.get_future().wait_for(15s), std::future_status::ready);
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);

    EXPECT_EQ(camera.read_reply().status, 200);
    EXPECT_TRUE(killed_by(server.wait_status(), SIGTERM));
    EXPECT_NE(server.stderr_text().find(R"("message":"Response: ok")"), std::string::npos) << server.stderr_text();
    EXPECT_EQ(split_lines(server.stdout_text()).size(), 2u) << server.stdout_text();
    EXPECT_EQ(read_file(server.workdir() + "/cam.cml"), kAlarm);
}

// Standard output that cannot be written to costs the service nothing: the
// alarm that prints to it is answered and captured whole, and the service
// serves on.
TEST(ServiceStart, StandardOutputClosedOrBrokenCostsNothing) {
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    close(pipe_ends[0]);  // nobody reads: a write gets EPIPE, and SIGPIPE
    struct Case {
        const char* name;
        int stdout_fd;
    } cases[] = {{"closed", -1}, {"a pipe nobody reads", pipe_ends[1]}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server({.stdout_fd = c.stdout_fd});
        EXPECT_EQ(exchange(make_request("POST", "/SendAlarmData", kAlarm), kServicePort).status, 200);
        EXPECT_EQ(read_file(server.workdir() + "/cam.cml"), kAlarm);
        EXPECT_EQ(exchange(make_request("POST", "/api/v1/events/status", "{}"), kServicePort).status, 200);
    }
    close(pipe_ends[1]);
}

}  // namespace
}  // namespace nodra::testing
