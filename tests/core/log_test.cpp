#include "core/log.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <regex>
#include <thread>
#include <vector>

#include "placements.h"
#include "server_process.h"
#include "stderr_capture.h"

namespace nodra::log {
namespace {

using namespace std::chrono_literals;
using testing::DescriptorCapture;

// The time member's form; the offset suffix depends on the zone the test runs in.
const std::string kTime = R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)")re";

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out.append(text);
    return out;
}

// Texts and their escaped form: every escaped byte, bytes passed as they are,
// and many escapes, side by side and more than a block of bytes apart.
struct EscapingCase {
    std::string in, out;
};
const EscapingCase kEscapingCases[] = {
    {"plain text", "plain text"},
    {"say \"hi\"", "say \\\"hi\\\""},
    {"a\\b", "a\\\\b"},
    {"line\nfeed\rreturn\ttab", "line\\nfeed\\rreturn\\ttab"},
    {"\b\f", "\\u0008\\u000c"},
    {"it's", "it\\u0027s"},
    {"<tag>&", "\\u003ctag>&"},
    {std::string("nul\0x\x01\x1f\x1b[2J\x7f", 12), "nul\\u0000x\\u0001\\u001f\\u001b[2J\\u007f"},
    {"caf\xc3\xa9 \xe2\x80\xa8 \xff", "caf\xc3\xa9 \xe2\x80\xa8 \xff"},
    {repeated("\"", 20) + repeated("x", 30) + "\x01", repeated("\\\"", 20) + repeated("x", 30) + "\\u0001"},
};

TEST(LogEscaping, EscapesExactlyTheListedBytes) {
    for (const auto& c : kEscapingCases) {
        std::string out;
        append_escaped(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

// The escaped bytes, each alone anywhere in texts long enough for the
// scan's tests of many bytes at once, and bytes near them passed as they are.
TEST(LogEscaping, EscapesEachByteAtEveryOffsetOfALongText) {
    const testing::Escapes escapes = testing::with_controls_as_u_escapes({
        {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\r", "\\r"}, {"\t", "\\t"}, {"'", "\\u0027"},
        {"<", "\\u003c"}, {"\x7f", "\\u007f"}, {"&", "&"}, {">", ">"}, {" ", " "}, {"\x80", "\x80"}, {"\xff", "\xff"},
    });
    testing::expect_escaped_at_every_offset(escapes, [](std::string_view text) {
        std::string out;
        append_escaped(out, text);
        return out;
    });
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

// Standard error on a packet socket for the life of the object: each write(2)
// arrives as one packet, so writes() tells how the text was cut.
class WriteCapture {
public:
    WriteCapture() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends_), 0);
        saved_ = ::dup(2);
        ::dup2(ends_[0], 2);
    }
    ~WriteCapture() {
        ::dup2(saved_, 2);
        for (int fd : {saved_, ends_[0], ends_[1]}) ::close(fd);
    }
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        static char buf[1 << 16];
        for (ssize_t n; (n = ::recv(ends_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.emplace_back(buf, n);
        return out;
    }

private:
    int ends_[2];
    int saved_;
};

TEST(LogBatch, HoldsWholeRecordsInOrderForOneWrite) {
    WriteCapture capture;
    {
        Batch batch;
        debug(&batch).msg({"Request: ", "{a:1}"});
        info().msg("written at once");
        EXPECT_EQ(capture.writes().size(), 1u);  // the record outside the batch
        info(&batch).str("name", "Ping").msg("Ping");
    }
    info().msg("after");
    const auto writes = capture.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_TRUE(std::regex_match(writes[0], std::regex(kTime + R"re(,"level":"debug","message":"Request: \{a:1\}"\}
)re" + kTime + R"re(,"level":"info","name":"Ping","message":"Ping"\}
)re"))) << writes[0];
    EXPECT_TRUE(std::regex_search(writes[1], std::regex(R"re("message":"after"\}\n$)re"))) << writes[1];
}

// A message appended where the record is built is escaped as one given
// whole is, also behind another record of its batch.
TEST(LogBatch, AMessageAppendedInPlaceIsEscapedAsOneGivenWhole) {
    for (const auto& c : kEscapingCases) {
        WriteCapture capture;
        {
            Batch batch;
            info(&batch).msg({"Dump: ", c.in});
            info(&batch).msg_appended("Dump: ", [&](std::string& out) { out.append(c.in); });
        }
        const auto writes = capture.writes();
        ASSERT_EQ(writes.size(), 1u);
        // Each record after its time member.
        const std::string after_time = ",\"level\":\"info\",\"message\":\"Dump: " + c.out + "\"}\n";
        const size_t second = writes[0].find("{\"time\"", 1);
        ASSERT_NE(second, std::string::npos) << writes[0];
        for (const std::string& record : {writes[0].substr(0, second), writes[0].substr(second)}) {
            EXPECT_EQ(record.substr(record.find(",\"level\"")), after_time);
        }
    }
}

// A record started while another of the same batch is being built: both go
// out whole, in the order they were finished, with a flush in between
// writing only what was finished.
TEST(LogBatch, RecordsBuiltAtOnceStayWholeInTheOrderFinished) {
    WriteCapture capture;
    {
        Batch batch;
        Record outer = info(&batch);
        (void)outer.str("name", "Ping");
        debug(&batch).msg("inner");
        batch.flush();
        (void)outer.str("uri", "/x");
        Record second = info(&batch);
        debug(&batch).msg("after the flush");
        second.msg("second");
        outer.msg("outer");
    }
    const auto writes = capture.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_TRUE(std::regex_match(writes[0], std::regex(kTime + R"re(,"level":"debug","message":"inner"\}
)re"))) << writes[0];
    EXPECT_TRUE(std::regex_match(writes[1], std::regex(kTime + R"re(,"level":"debug","message":"after the flush"\}
)re" + kTime + R"re(,"level":"info","message":"second"\}
)re" + kTime + R"re(,"level":"info","name":"Ping","uri":"/x","message":"outer"\}
)re"))) << writes[1];
}

#ifdef NDEBUG
// Where a release build lets an unfinished record go, nothing of it is written.
TEST(LogBatch, AnUnfinishedRecordLeavesNothingInItsBatch) {
    WriteCapture capture;
    {
        Batch batch;
        debug(&batch).msg("kept");
        {
            Record unfinished = info(&batch);
            (void)unfinished.str("key", "value");
        }
        info(&batch).msg("next");
    }
    const auto writes = capture.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(std::regex_match(writes[0], std::regex(kTime + R"re(,"level":"debug","message":"kept"\}
)re" + kTime + R"re(,"level":"info","message":"next"\}
)re"))) << writes[0];
}
#endif

// Records held back go out in one write when the thread writes what it
// holds, in the order they were finished; what is still being built stays in
// its batch.
TEST(LogHeld, RecordsGoOutTogetherInTheOrderFinished) {
    WriteCapture capture;
    Batch empty;
    EXPECT_FALSE(empty.hold());  // nothing to write
    {
        Batch first;
        debug(&first).msg("first request");
        info(&first).msg("its request log");
        EXPECT_TRUE(first.hold());  // the first the thread holds: a write to queue
        Batch second;
        info(&second).msg("second request");
        EXPECT_FALSE(second.hold());  // behind it
        Batch third;
        Record unfinished = info(&third);
        debug(&third).msg("finished first");
        EXPECT_FALSE(third.hold());
        EXPECT_TRUE(capture.writes().empty());
        write_held();
        unfinished.msg("a batch written");
    }
    write_held();  // holds nothing
    const auto writes = capture.writes();
    ASSERT_EQ(writes.size(), 2u);
    std::string expected;
    for (const char* m : {R"(debug","message":"first request)", R"(info","message":"its request log)",
                          R"(info","message":"second request)", R"(debug","message":"finished first)"}) {
        expected += kTime + R"re(,"level":")re" + m + "\"\\}\n";
    }
    EXPECT_TRUE(std::regex_match(writes[0], std::regex(expected))) << writes[0];
    EXPECT_TRUE(std::regex_match(writes[1], std::regex(kTime + R"re(,"level":"info","message":"a batch written"\}
)re"))) << writes[1];
}

// A record written outside a held batch, or a batch flushed, goes out at
// once, with the held records ahead of it: nothing waits, nothing overtakes.
TEST(LogHeld, OtherRecordsGoOutAtOnceBehindTheHeldOnes) {
    WriteCapture capture;
    for (const bool in_batch : {false, true}) {
        Batch request;
        info(&request).msg("held");
        ASSERT_TRUE(request.hold());
        if (in_batch) {
            Batch other;
            info(&other).msg("written");
        } else {
            info().msg("written");
        }
        const auto writes = capture.writes();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_TRUE(std::regex_match(writes[0], std::regex(kTime + R"re(,"level":"info","message":"held"\}
)re" + kTime + R"re(,"level":"info","message":"written"\}
)re"))) << writes[0];
        write_held();
        EXPECT_TRUE(capture.writes().empty());
    }
}

// Many records held at once go out in writes of whole records of at most
// PIPE_BUF bytes, which a pipe never mixes with another writer's; a longer
// record goes out alone.
TEST(LogHeld, WritesWholeRecordsOfAtMostPipeBufAtOnce) {
    WriteCapture capture;
    std::vector<std::string> messages;
    for (size_t size : {1000, 1500, 900, 3 * PIPE_BUF, 10, 4000, 2000}) messages.push_back(std::string(size, 'm'));
    for (const auto& m : messages) {
        Batch batch;
        info(&batch).msg(m);
        (void)batch.hold();
    }
    write_held();
    std::string all;
    const auto writes = capture.writes();
    EXPECT_GT(writes.size(), 3u);
    for (const auto& w : writes) {
        const auto records = std::count(w.begin(), w.end(), '\n');
        EXPECT_TRUE(w.size() <= PIPE_BUF || records == 1) << w.size() << " bytes in " << records << " records";
        EXPECT_EQ(w.back(), '\n');
        all += w;
    }
    // Each record whole and in order; the long messages are compared as text,
    // as a pattern of thousands of letters overflows the regex compiler's stack.
    const std::vector<std::string> records = testing::split_lines(all);
    ASSERT_EQ(records.size(), messages.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string after_time = R"(,"level":"info","message":")" + messages[i] + "\"}";
        ASSERT_TRUE(records[i].ends_with(after_time)) << "record " << i;
        EXPECT_TRUE(std::regex_match(records[i].substr(0, records[i].size() - after_time.size()), std::regex(kTime)));
    }
}

TEST(LogHeld, AThreadThatEndsWritesWhatItHolds) {
    WriteCapture capture;
    std::thread([] {
        Batch batch;
        info(&batch).msg("held by a thread that ends");
        (void)batch.hold();
    }).join();
    const auto writes = capture.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(std::regex_search(writes[0], std::regex(R"re("message":"held by a thread that ends"\}
$)re")));
}

// A debug build stops at a record that goes out of scope unfinished; the
// compiler already flags the plain cases in every build (unfinished_record.cpp).
TEST(LogRecordDeathTest, AnUnfinishedRecordStopsADebugBuild) {
    EXPECT_DEBUG_DEATH(
        {
            Record unfinished = info();
            (void)unfinished.str("key", "value");
        },
        "never finished");
}

TEST(LogRecordDeathTest, FatalEndsTheProcessWith255AfterTheRecord) {
    Error e("could not run servers: x");
    EXPECT_EXIT(fatal().err("error", &e).msg(""), ::testing::ExitedWithCode(255),
                "");
}

TEST(LogRecordDeathTest, FatalWritesTheRecordsHeldBackFirst) {
    EXPECT_EXIT(
        {
            Batch batch;
            info(&batch).msg("held");
            (void)batch.hold();
            fatal().msg("the end");
        },
        ::testing::ExitedWithCode(255), "\"message\":\"held\"\\}\n.*\"message\":\"the end\"");
}

}  // namespace
}  // namespace nodra::log
