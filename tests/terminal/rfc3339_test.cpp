// Reading the time of a terminal event.
#include "terminal/rfc3339.h"

#include <gtest/gtest.h>

#include <string>

namespace nodra::model {
namespace {

TEST(ParseRFC3339, ValidDateTimes) {
    struct Case {
        std::string text;
        std::int64_t unix_seconds;
        std::int32_t nanos;
        std::int32_t offset_seconds;
        bool utc;
    } cases[] = {
        {"2026-12-15T10:00:00Z", 1797328800, 0, 0, true},
        {"2026-12-15T11:00:00.25+01:00", 1797328800, 250000000, 3600, false},
        {"2026-12-15T04:30:00-05:30", 1797328800, 0, -19800, false},
        {"2026-12-15T10:00:00+00:00", 1797328800, 0, 0, false},
        {"1970-01-01T00:00:00.123456789Z", 0, 123456789, 0, true},
        {"1970-01-01T00:00:00.1234567891Z", 0, 123456789, 0, true},  // digits past the ninth are dropped
        {"1999-12-31T23:59:59.5Z", 946684799, 500000000, 0, true},
        {"2024-02-29T00:00:00Z", 1709164800, 0, 0, true},   // leap day
        {"2000-02-29T12:00:00Z", 951825600, 0, 0, true},    // leap day of a 400th year
        {"0001-01-01T00:00:00Z", -62135596800, 0, 0, true},  // the zero time
        {"1970-01-01T00:59:59+23:59", 3599 - 86340, 0, 86340, false},  // the widest offset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(std::holds_alternative<Time>(parsed)) << std::get<Error>(parsed).text();
        const Time& t = std::get<Time>(parsed);
        EXPECT_EQ(t.unix_seconds, c.unix_seconds);
        EXPECT_EQ(t.nanos, c.nanos);
        EXPECT_EQ(t.offset_seconds, c.offset_seconds);
        EXPECT_EQ(t.utc, c.utc);
    }
}

TEST(ParseRFC3339, InvalidDateTimes) {
    const char* cases[] = {
        "2026-13-01T00:00:00Z",       // month
        "2026-00-10T00:00:00Z",       //
        "2026-04-31T00:00:00Z",       // day
        "2026-01-00T00:00:00Z",       //
        "2023-02-29T00:00:00Z",       // no leap year
        "1900-02-29T00:00:00Z",       // no leap year either
        "2026-01-01T24:00:00Z",       // hour
        "2026-01-01T00:60:00Z",       // minute
        "2026-01-01T00:00:60Z",       // second
        "2026-01-01t00:00:00Z",       // lower-case separator
        "2026-01-01 00:00:00Z",       //
        "2026-01-01T00:00:00z",       // lower-case zone
        "2026-01-01T00:00:00",        // no zone offset
        "2026-01-01T00:00:00+0100",   // offset without colon
        "2026-01-01T00:00:00+01",     //
        "2026-01-01T00:00:00+24:00",  // offset hour
        "2026-01-01T00:00:00.Z",      // point without digits
        "2026-01-01T00:00:00,5Z",     // comma before the fraction
        "2026-01-01T00:00:00Zjunk",   // trailing text
        "2026-1-01T00:00:00Z",        // one-digit month
        "26-01-01T00:00:00Z",         // two-digit year
        "2026-01-01T0:00:00Z",        // one-digit hour
        "yesterday",
        "",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_rfc3339(text);
        ASSERT_TRUE(std::holds_alternative<Error>(parsed));
        EXPECT_FALSE(std::get<Error>(parsed).text().empty());
    }
}

}  // namespace
}  // namespace nodra::model
