// Dates and times of day from seconds since 1970, as records and dumps write them.
#include "core/calendar.h"

#include <gtest/gtest.h>

#include <string>

namespace nodra {
namespace {

TEST(AppendDateTime, Table) {
    struct Case {
        long long seconds;
        std::string text;
    } cases[] = {
        {0, "1970-01-01T00:00:00"},
        {-1, "1969-12-31T23:59:59"},
        {1797328800, "2026-12-15T10:00:00"},
        {1797379199, "2026-12-15T23:59:59"},    // the same day again, at its last second
        {951825600, "2000-02-29T12:00:00"},     // leap day of a 400th year
        {1709251199, "2024-02-29T23:59:59"},    // the last second of a leap day
        {4107542400, "2100-03-01T00:00:00"},    // 2100 has no 29 February
        {-2203891200, "1900-03-01T00:00:00"},   // nor had 1900
        {-62135596800, "0001-01-01T00:00:00"},  // the zero time of a record
        {-62135596801, "0000-12-31T23:59:59"},
        {-62167219200, "0000-01-01T00:00:00"},
        {-62167219201, "-001-12-31T23:59:59"},  // years outside 0000-9999 take what digits they need
        {-93724128000, "-1000-01-01T00:00:00"},
        {253402300799, "9999-12-31T23:59:59"},
        {253402300800, "10000-01-01T00:00:00"},
    };
    for (const auto& c : cases) {
        std::string out = "at ";
        append_date_time(out, c.seconds, 'T');
        EXPECT_EQ(out, "at " + c.text) << c.seconds;
    }
    std::string spaced;
    append_date_time(spaced, 0, ' ');
    EXPECT_EQ(spaced, "1970-01-01 00:00:00");
}

}  // namespace
}  // namespace nodra
