// Records on the journal's stream carry their priority: the built service,
// started with JOURNAL_STREAM naming its standard error, or something else.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "alarm_push.h"
#include "http_client.h"
#include "server_process.h"

namespace nodra::testing {
namespace {

// Starts the service with JOURNAL_STREAM set to the device and inode of
// `file`, as systemd sets it for a service whose standard error it holds.
std::vector<std::string> journal_stream_of(const std::string& file) {
    return {"sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i " + file + ") exec \"$@\"", "sh"};
}

// Some records of every level the service writes while serving: info (the
// listen record, a capture), debug (an access event's dump), error (a plate
// not delivered: nothing listens on port 1) and a plain one (an alarm that
// cannot be read).
void write_records_of_every_level() {
    const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
    exchange(make_request("POST", "/api/v1/events/access", R"({"serialNumber":"S1"})", json), kServicePort);
    exchange(make_request("POST", "/SendAlarmData", alarm_document("1700000000", {"A1", "B2"})), kServicePort);
    exchange(make_request("POST", "/SendAlarmData", "not xml"), kServicePort);
}

TEST(JournalStream, EachRecordBeginsWithItsLevelsPriority) {
    ServerProcess service({.env = {{"PLATE_RECEIVER_HOST", "127.0.0.1:1"}},
                           .launcher = journal_stream_of("/proc/self/fd/2")});
    write_records_of_every_level();
    ASSERT_TRUE(service.wait_for_stderr("Error reading body"));
    ASSERT_TRUE(service.wait_for_stderr("Plate not delivered"));
    const std::map<std::string, std::string> priority = {{"debug", "<7>"}, {"info", "<6>"}, {"error", "<3>"}};
    std::set<std::string> seen;
    const std::regex line(R"re((<\d>)(\{"time":"[^"]+"(?:,"level":"(\w+)")?.*\}))re");
    for (const auto& text : service.stderr_lines()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        // A record without a level reports an error.
        const std::string level = m[3].matched ? m[3].str() : "error";
        ASSERT_TRUE(priority.contains(level)) << text;
        EXPECT_EQ(m[1].str(), priority.at(level)) << text;
        seen.insert(m[3].matched ? level : "plain");
    }
    EXPECT_EQ(seen, (std::set<std::string>{"debug", "info", "error", "plain"}));
}

TEST(JournalStream, EachLevelHasItsOwnPriority) {
    // The service's only warn record needs a limit the kernel refuses; a
    // program of the test's writes one of each level through the same log.
    ServerProcess levels({.wait_until_listening = false,
                          .launcher = {"sh", "-c",
                                       "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec " RECORD_LEVELS}});
    ASSERT_EQ(levels.wait_exit(), 0);
    std::vector<std::string> prefixes;
    for (const auto& line : levels.stderr_lines()) prefixes.push_back(line.substr(0, line.find('{')) + line.substr(line.find("\"level\":")));
    EXPECT_EQ(prefixes, (std::vector<std::string>{
                            R"(<7>"level":"debug","message":"a record"})", R"(<6>"level":"info","message":"a record"})",
                            R"(<4>"level":"warn","message":"a record"})", R"(<3>"level":"error","message":"a record"})"}));
}

TEST(JournalStream, AFatalRecordHasTheCriticalPriority) {
    ServerProcess service({.env = {{"PLATE_RECEIVER_HOST", "no such host"}},
                           .wait_until_listening = false,
                           .launcher = journal_stream_of("/proc/self/fd/2")});
    EXPECT_EQ(service.wait_exit(), 255);
    const auto lines = service.stderr_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("<2>{\"time\":")) << lines[0];
    EXPECT_NE(lines[0].find("\"level\":\"fatal\""), std::string::npos) << lines[0];
}

TEST(JournalStream, AnyOtherStandardErrorGetsTheRecordsUnchanged) {
    // JOURNAL_STREAM left by a service manager for a stream that is not ours.
    ServerProcess service({.env = {{"PLATE_RECEIVER_HOST", "127.0.0.1:1"}},
                           .launcher = journal_stream_of("/dev/null")});
    write_records_of_every_level();
    ASSERT_TRUE(service.wait_for_stderr("Error reading body"));
    for (const auto& text : service.stderr_lines()) EXPECT_TRUE(text.starts_with("{\"time\":")) << text;
}

}  // namespace
}  // namespace nodra::testing
