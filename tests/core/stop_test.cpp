// The built service stopped by a signal, and restarted on a listening
// socket handed over as a service manager hands it over.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "event_load.h"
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

// The end of a datagram socket that the service tells its state changes to,
// as the service manager listens on one.
class NotifySocket {
public:
    NotifySocket() {
        char dir[] = "/tmp/nodra-notify-XXXXXX";
        if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        path_ = dir_ + "/notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind failed");
    }
    ~NotifySocket() {
        close(fd_);
        std::filesystem::remove_all(dir_);
    }
    const std::string& path() const { return path_; }

    // The next message, or "" when none comes within `limit`.
    std::string next(std::chrono::milliseconds limit = 10s) const {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(limit.count())) != 1) return "";
        char message[4096];
        const ssize_t n = recv(fd_, message, sizeof message, 0);
        return n > 0 ? std::string(message, static_cast<size_t>(n)) : "";
    }

private:
    std::string dir_, path_;
    int fd_ = -1;
};

// Ready once it listens, stopping as soon as the stop signal comes, with a
// scan still in progress; a second signal then ends it at once, the scan
// unanswered.
TEST(ServiceStop, TellsTheServiceManagerAndASecondSignalEndsItAtOnce) {
    NotifySocket manager;
    ServerProcess server({.env = {{"NOTIFY_SOCKET", manager.path()}}});
    EXPECT_EQ(manager.next(), "READY=1");
    auto scan = start_scan(server);
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    ASSERT_EQ(kill(server.pid(), SIGINT), 0);
    EXPECT_TRUE(killed_by(server.wait_status(), SIGINT));
    EXPECT_THROW(scan->read_reply(), std::runtime_error) << "the scan was answered";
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

// A listening socket like the one the service manager holds: IPv6 and IPv4
// on port 46849.
int bind_service_socket() {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(kServicePort);
    address.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A restart on the socket the service manager holds refuses nobody: under
// 500 status events a second, each on a fresh connection, the service is
// stopped, a scan still in progress, and started again; every event is
// answered, and so is the scan.
TEST(ServiceRestart, OnAHandedOverSocketEveryEventIsAnswered) {
    const int listener = bind_service_socket();
    ASSERT_GE(listener, 0) << std::strerror(errno);
    ServerProcess first({.listener = listener});
    EXPECT_NE(first.stderr_text().find(R"("message":"listen http on 0.0.0.0:46849")"), std::string::npos);

    EventLoad load(kServicePort, 500);
    std::this_thread::sleep_for(1s);
    auto scan = start_scan(first);
    ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
    const Reply scanned = scan->read_reply();
    EXPECT_EQ(scanned.body, "code=0000");
    EXPECT_TRUE(killed_by(first.wait_status(), SIGTERM));
    const int sent_while_first_served = load.sent();

    ServerProcess second({.listener = listener});
    std::this_thread::sleep_for(1s);
    const EventLoad::Counts counts = load.finish();
    close(listener);
    std::cout << "sent " << counts.sent << " (" << sent_while_first_served << " before the restart), answered "
              << counts.answered << ", refused " << counts.refused << ", failed " << counts.failed << "\n";
    EXPECT_EQ(counts.answered, counts.sent);
    EXPECT_EQ(counts.refused, 0);
    EXPECT_EQ(counts.failed, 0);
    EXPECT_GT(counts.sent, 1000) << "too few events to tell";
}

// Something other than a listening socket at descriptor 3 is a fault of the
// service's setup, said as the listener's failure.
TEST(ServiceRestart, AHandedOverDescriptorThatIsNoListenerIsFatal) {
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    ServerProcess server({.wait_until_listening = false, .listener = pipe_ends[0]});
    EXPECT_EQ(server.wait_exit(), 255);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    EXPECT_NE(server.stderr_text().find(
                  R"("level":"fatal","error":"could not run servers: fail to create http listener: inherited listener: )"
                  R"(descriptor 3 is not a listening TCP socket"})"),
              std::string::npos)
        << server.stderr_text();
}

}  // namespace
}  // namespace nodra::testing
