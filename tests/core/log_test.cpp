#include "core/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "stderr_capture.h"

namespace nodra::log {
namespace {

using namespace std::chrono_literals;
using testing::DescriptorCapture;

// The time member's form; the offset suffix depends on the zone the test runs in.
const std::string kTime = R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)")re";

TEST(LogEscaping, EscapesExactlyTheListedBytes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"a\\b", "a\\\\b"},
        {"line\nfeed\rreturn\ttab", "line\\nfeed\\rreturn\\ttab"},
        {"\b\f", "\\u0008\\u000c"},
        {"it's", "it\\u0027s"},
        {"<tag>&", "\\u003ctag>&"},
        {std::string("nul\0x\x01\x1f", 8), std::string("nul\0x\x01\x1f", 8)},
        {"caf\xc3\xa9 \xe2\x80\xa8 \xff", "caf\xc3\xa9 \xe2\x80\xa8 \xff"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_escaped(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(LogDuration, IsMillisecondsWithSixDigitsOnlyWhenNeeded) {
    struct Case {
        std::chrono::nanoseconds in;
        std::string out;
    } cases[] = {
        {2s, "2000"},
        {1500us, "1.500000"},
        {250us, "0.250000"},
        {1ns, "0.000001"},
        {0ns, "0"},
        {5s, "5000"},
        {5s + 1ns, "5000.000001"},
        {-1500us, "-1.500000"},
        {-2s, "-2000"},
        {734200ns, "0.734200"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_duration(out, c.in);
        EXPECT_EQ(out, c.out) << c.in.count();
    }
}

TEST(LogTime, OffsetSuffix) {
    EXPECT_EQ(offset_suffix(0), "Z");
    EXPECT_EQ(offset_suffix(3600), "+01:00");
    EXPECT_EQ(offset_suffix(-9000), "-02:30");
    EXPECT_EQ(offset_suffix(5 * 3600 + 45 * 60), "+05:45");
}

TEST(LogTime, MillisecondsAreTruncated) {
    std::string a, b;
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + 999999us;
    append_timestamp(a, t);
    append_timestamp(b, t - 999999us);
    EXPECT_EQ(a.substr(19, 4), ".999");
    EXPECT_EQ(b.substr(19, 4), ".000");
    EXPECT_EQ(a.substr(0, 19), b.substr(0, 19));
}

TEST(LogRecord, FieldsInOrderThenMessage) {
    DescriptorCapture err;
    info().str("method", "POST").str("uri", "/a?b=\"c\"").dur("duration", 1500us).msg("Ping");
    EXPECT_TRUE(std::regex_match(
        err.text(),
        std::regex(kTime +
                   R"re(,"level":"info","method":"POST","uri":"/a\?b=\\"c\\"","duration":1.500000,"message":"Ping"\}
)re")))
        << err.text();
}

TEST(LogRecord, EmptyMessageLeavesMemberOutAndErrorsMayBeNull) {
    DescriptorCapture err;
    Error e("boom\n<it's>");
    info().err("error", &e).msg("");
    debug().err("error", nullptr).msg({"Request: ", "42"});
    auto text = err.text();
    EXPECT_TRUE(std::regex_match(text, std::regex(kTime + R"re(,"level":"info","error":"boom\\n\\u003cit\\u0027s>"\}
)re" + kTime + R"re(,"level":"debug","error":null,"message":"Request: 42"\}
)re"))) << text;
}

TEST(LogRecord, PlainRecordHasNoLevelAndTraceIsDropped) {
    DescriptorCapture err;
    trace().str("k", "v").msg("never");
    plain({"Error reading body: ", "unexpected EOF"});
    auto text = err.text();
    EXPECT_TRUE(std::regex_match(text, std::regex(kTime + R"re(,"message":"Error reading body: unexpected EOF"\}
)re"))) << text;
}

TEST(LogRecordDeathTest, FatalEndsTheProcessWith255AfterTheRecord) {
    Error e("could not run servers: x");
    EXPECT_EXIT(fatal().err("error", &e).msg(""), ::testing::ExitedWithCode(255),
                "");
}

}  // namespace
}  // namespace nodra::log
