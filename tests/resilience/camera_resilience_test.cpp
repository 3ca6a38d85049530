// The service against what could take its camera side off the air: a plate
// receiver whose reply has no end, inflates without end or trickles, a disk
// too full for the next capture, a directory it may not write to, and a link
// planted in the capture's place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "alarm_push.h"
#include "fake_receiver.h"
#include "gzip.h"
#include "http_client.h"
#include "server_process.h"
#include "small_filesystem.h"

namespace nodra::testing {
namespace {

using namespace std::chrono_literals;

// A size the kernel reports of a process, in bytes: "VmRSS:" what it holds
// resident now, "VmHWM:" the most it ever held.
size_t memory_bytes(pid_t pid, const std::string& field) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::stoul(line.substr(field.size())) * 1024;
    }
    return 0;
}

struct Hostile {
    std::string plate;
    Answer answer;
    std::string cause;  // of the error record, after "can't read body: "
};

TEST(HostileReceiver, EachCameraIsAnsweredWithinTheExchangeLimitAndTheServiceStaysSmall) {
    const std::string bomb = gzip_of('\0', 256 << 20);  // about 260 KB
    const Hostile hostiles[] = {
        {"ENDLESS",
         {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n",
          .piece = std::string(1 << 16, 'x'),
          .pieces = 1 << 14},
         "the body is longer than 1048576 bytes"},
        {"BOMB",
         {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" +
          bomb},
         "the body is longer than 1048576 bytes"},
        // A thousand bytes, one every 100 ms: the exchange's ten seconds end it.
        {"TRICKLE",
         {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", .piece = "x", .pieces = 1000, .pause = 100ms},
         "Operation timed out"},
    };
    FakeReceiver receiver([&](const std::string& request) {
        for (const auto& h : hostiles) {
            if (request.find("\"Plate\":\"" + h.plate + "\"") != std::string::npos) return h.answer;
        }
        return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    });
    ServerProcess server({.env = {{"PLATE_RECEIVER_HOST", receiver.host()}}});
    const size_t resident_at_start = memory_bytes(server.pid(), "VmRSS:");

    std::vector<std::future<std::pair<Reply, std::chrono::steady_clock::duration>>> alarms;
    for (const auto& h : hostiles) {
        alarms.push_back(std::async(std::launch::async, [&] {
            const auto start = std::chrono::steady_clock::now();
            Reply r = exchange(make_request("POST", "/SendAlarmData", alarm_document("1700000000", {"A", h.plate})),
                               kServicePort);
            return std::make_pair(r, std::chrono::steady_clock::now() - start);
        }));
    }
    for (size_t i = 0; i < alarms.size(); ++i) {
        SCOPED_TRACE(hostiles[i].plate);
        const auto [reply, took] = alarms[i].get();
        EXPECT_EQ(reply.status, 200);
        // The trickle takes the exchange's ten seconds; the others end at
        // their first mebibyte, in far less.
        if (hostiles[i].plate == "TRICKLE") {
            EXPECT_GE(took, 10s);
            EXPECT_LT(took, 14s);
        } else {
            EXPECT_LT(took, 10s);
        }
        EXPECT_TRUE(server.wait_for_stderr(R"("error":"can\u0027t send request: can\u0027t read body: )" +
                                           hostiles[i].cause))
            << server.stderr_text().substr(0, 4000);
    }
    // No reply was held whole, nor logged: the service grew by a few
    // megabytes at most (a sanitizer's bookkeeping included), and every
    // record is short.
    EXPECT_LT(memory_bytes(server.pid(), "VmHWM:") - resident_at_start, 64u << 20);
    for (const auto& line : server.stderr_lines()) EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
}

std::set<std::string> files_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

TEST(FullDisk, ACaptureThatDoesNotFitLeavesTheEarlierOneWhole) {
    // The service works on a filesystem of 512 KiB; its standard output and
    // error stay outside.
    SmallFilesystem disk(512 << 10);
    if (!disk.ok()) GTEST_SKIP() << "no filesystem of the test's own: " << disk.why();
    ServerProcess server({.launcher = {"sh", "-c", "cd \"$0\" && exec \"$1\"", disk.path()}});
    const std::string& workdir = disk.path();
    const std::string capture = workdir + "/cam.cml";

    const std::string earlier(100 << 10, 'a');
    ASSERT_EQ(exchange(make_request("POST", "/upload", earlier), kServicePort).status, 200);
    ASSERT_TRUE(read_file(capture) == earlier);

    const Reply too_large = exchange(make_request("POST", "/upload", std::string(600 << 10, 'b')), kServicePort);
    EXPECT_EQ(too_large.status, 400);
    EXPECT_EQ(too_large.body, "can't read body\n");
    EXPECT_TRUE(server.wait_for_stderr("Error reading body: write cam.cml: no space left on device"))
        << server.stderr_text();
    EXPECT_TRUE(read_file(capture) == earlier)
        << "the earlier capture is now " << read_file(capture).size() << " bytes";
    EXPECT_EQ(files_in(workdir), std::set<std::string>{"cam.cml"});

    // What the failed capture took is free again.
    const std::string next(300 << 10, 'c');
    EXPECT_EQ(exchange(make_request("POST", "/upload", next), kServicePort).status, 200);
    EXPECT_TRUE(read_file(capture) == next);
}

// Posts an alarm whose capture cannot be stored, for `cause`: the camera
// hears of the failed capture as of any other (400), and the alarm is logged,
// printed and its plate forwarded all the same.
void expect_plate_forwarded_without_capture(const ServerProcess& server, const FakeReceiver& receiver,
                                            const std::string& cause) {
    const Reply r =
        exchange(make_request("POST", "/SendAlarmData", alarm_document("1700000000", {"AB123", "CD456"})), kServicePort);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "can't read body\n");
    ASSERT_TRUE(receiver.wait_for_requests(1));
    EXPECT_NE(receiver.requests()[0].find(R"("Plate":"CD456")"), std::string::npos) << receiver.requests()[0];
    const auto printed = split_lines(server.stdout_text());
    ASSERT_EQ(printed.size(), 2u) << server.stdout_text();
    EXPECT_EQ(printed[0], "1700000000");
    EXPECT_NE(printed[1].find(R"("Plate":"CD456")"), std::string::npos) << printed[1];

    // The failed capture's record comes first, then the alarm's.
    const std::string records = server.stderr_text();
    const size_t failed = records.find("\"message\":\"Error reading body: " + cause + "\"");
    ASSERT_NE(failed, std::string::npos) << records;
    for (const char* alarm : {"SmartType: VEHICE", "Sn: N5GB0001", "Plate: AB123", "Plate: CD456"}) {
        EXPECT_GT(records.find(alarm), failed) << alarm << " in " << records;
    }
    EXPECT_EQ(records.find("Request: "), std::string::npos);
}

FakeReceiver answering_receiver() {
    return FakeReceiver([](const std::string&) { return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}; });
}

TEST(UnstoredCapture, AnAlarmInADirectoryThatCannotBeWrittenIsForwarded) {
    SmallFilesystem disk(512 << 10, /*read_only=*/true);
    if (!disk.ok()) GTEST_SKIP() << "no filesystem of the test's own: " << disk.why();
    FakeReceiver receiver = answering_receiver();
    ServerProcess server({.env = {{"PLATE_RECEIVER_HOST", receiver.host()}},
                          .launcher = {"sh", "-c", "cd \"$0\" && exec \"$1\"", disk.path()}});
    expect_plate_forwarded_without_capture(server, receiver, "open cam.cml: read-only file system");
}

TEST(UnstoredCapture, AnAlarmOnAFullDiskIsForwarded) {
    SmallFilesystem disk(512 << 10);
    if (!disk.ok()) GTEST_SKIP() << "no filesystem of the test's own: " << disk.why();
    FakeReceiver receiver = answering_receiver();
    ServerProcess server({.env = {{"PLATE_RECEIVER_HOST", receiver.host()}},
                          .launcher = {"sh", "-c", "cd \"$0\" && exec \"$1\"", disk.path()}});
    ASSERT_TRUE(disk.fill());
    expect_plate_forwarded_without_capture(server, receiver, "write cam.cml: no space left on device");
    EXPECT_EQ(read_file(disk.path() + "/cam.cml"), "");
}

// A link planted in the capture's place is not followed: what it points to
// keeps what it held, and the capture fails as for a file that cannot be
// written.
TEST(UnstoredCapture, AnAlarmWithALinkInTheCapturesPlaceIsForwarded) {
    FakeReceiver receiver = answering_receiver();
    ServerProcess server({.env = {{"PLATE_RECEIVER_HOST", receiver.host()}}, .prepare = [](const std::string& dir) {
                              std::ofstream(dir + "/target") << "the target";
                              std::filesystem::create_symlink(dir + "/target", dir + "/cam.cml");
                          }});
    expect_plate_forwarded_without_capture(server, receiver, "open cam.cml: too many levels of symbolic links");
    EXPECT_EQ(read_file(server.workdir() + "/target"), "the target");
    EXPECT_TRUE(std::filesystem::is_symlink(server.workdir() + "/cam.cml"));
}

}  // namespace
}  // namespace nodra::testing
