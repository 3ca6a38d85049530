/*
 * Checks that alarm text becomes either Unix seconds or an Error, and that seconds render as local
 * time in the zone TZ names, which is set before each group of renderings.
 */
#include "camera/alarm_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace nodra::camera {
namespace {

// A leading sign counts as one of the ten bytes, and later bytes are ignored: 1700000000123 gives
// 1700000000.
TEST(AlarmSeconds, FirstTenBytesAsSignedDecimal) {
    struct Case {
        std::string text;
        std::int64_t seconds;  // ignored when an error is expected
        bool ok;
    } cases[] = {
        {"1700000000", 1700000000, true},
        {"1700000000123", 1700000000, true},
        {"0000000042", 42, true},
        {"+123456789", 123456789, true},
        {"-000000001", -1, true},
        {"-999999999", -999999999, true},
        {" 170000000", 0, false},
        {"170000000 ", 0, false},
        {"17000x0000", 0, false},
        {"+-12345678", 0, false},
        {"123456789", 0, false},  // nine bytes: too short
        {"", 0, false},
    };
    for (const auto& c : cases) {
        auto result = alarm_seconds(c.text);
        if (c.ok) {
            // Stops the test on an Error, since std::get below would throw.
            ASSERT_TRUE(std::holds_alternative<std::int64_t>(result)) << c.text;
            EXPECT_EQ(std::get<std::int64_t>(result), c.seconds) << c.text;
        } else {
            EXPECT_TRUE(std::holds_alternative<Error>(result)) << c.text;
        }
    }
    EXPECT_EQ(std::get<Error>(alarm_seconds(" 170000000")).text(), "parsing \" 170000000\": invalid syntax");
}

class LocalTime : public ::testing::Test {
protected:
    void use_zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    void TearDown() override {
        // TZ belongs to the whole process, so a zone left set would reach later tests.
        unsetenv("TZ");
        tzset();
    }
};

TEST_F(LocalTime, RendersOffsetAndAbbreviationInForceAtThatInstant) {
    use_zone("UTC");
    EXPECT_EQ(render_local_time(0), "1970-01-01 00:00:00 +0000 UTC");
    // A zone with daylight saving time: winter and summer offsets differ.
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(render_local_time(1700000000), "2023-11-14 23:13:20 +0100 CET");
    EXPECT_EQ(render_local_time(1690000000), "2023-07-22 06:26:40 +0200 CEST");
    // POSIX offsets count westward, so 3:30 means UTC-03:30 and 23:59:59 becomes 20:29:59; the
    // angle brackets let the abbreviation hold a sign and digits.
    use_zone("<-0330>3:30");
    EXPECT_EQ(render_local_time(-1), "1969-12-31 20:29:59 -0330 -0330");
}

}  // namespace
}  // namespace nodra::camera
