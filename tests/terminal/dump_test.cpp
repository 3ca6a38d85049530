// The one-line dumps of terminal events written to the debug log.
#include "terminal/dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/parser.h"
#include "terminal/model_json.h"
#include "terminal/rfc3339.h"

namespace nodra::model {
namespace {

using std::chrono::nanoseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// From one second up the text is made of hours, minutes and seconds, and once a larger unit shows,
// the smaller ones stay even at zero: 3600000000000 ns gives 1h0m0s. Below a second one unit
// carries the whole value with a decimal fraction, so 999999999 ns is 999.999999ms and is not
// rounded up to 1s. The least long long has no positive counterpart, so its row catches a
// formatter that simply negates its input.
TEST(FormatDuration, HoursMinutesSecondsOrTheLargestUnitBelowASecond) {
    struct Case {
        long long ns;
        std::string text;
    } cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {999, "999ns"},
        {1000, "1\xC2\xB5s"},
        {1500, "1.5\xC2\xB5s"},
        {1500000, "1.5ms"},
        {999999999, "999.999999ms"},
        {1000000000, "1s"},
        {1500000000, "1.5s"},
        {90000000000, "1m30s"},
        {3600000000000, "1h0m0s"},
        {3600000000001, "1h0m0.000000001s"},
        {-1500000000, "-1.5s"},
        {-1500, "-1.5\xC2\xB5s"},
        {std::numeric_limits<long long>::min(), "-2562047h47m16.854775808s"},
        {std::numeric_limits<long long>::max(), "2562047h47m16.854775807s"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_duration(nanoseconds(c.ns)), c.text) << c.ns;
}

// The quick way for whole thousandths and std::to_chars for the rest must
// give the same text for every float.
TEST(FormatFloat, SameTextAsTheShortestRoundTripForm) {
    // Without a format argument std::to_chars takes fixed or scientific notation, whichever is
    // shorter, and fixed on a tie: 10000 stays 10000, but 100000 becomes 1e+05. It writes no
    // terminator, so the string has to end at the returned ptr.
    const auto shortest = [](float v) {
        char buf[32];
        return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    };
    std::vector<float> values = {0.0f, -0.0f, 0.001f, 0.125f, -0.5f, 1e-3f, 9999.875f, -9999.875f, 10000.0f,
                                 -10000.0f, 10000.5f, 100000.0f, 1e6f, 36.6f, 1e-45f, 3.4028235e38f,
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()};
    // An eighth is 125 thousandths and exact in binary, so the division loses nothing. The range
    // runs from -10001 to 10001 and so crosses 10000 on both sides.
    for (int eighths = -80008; eighths <= 80008; ++eighths) values.push_back(static_cast<float>(eighths) / 8);
    std::uint32_t bits = 12345;
    for (int i = 0; i < 200000; ++i) {
        // The unsigned product wraps modulo 2^32, which is well defined, and the fixed seed gives
        // the same floats on each run. This multiplier and odd increment give a full period, so no
        // bit pattern comes twice in 200000 draws; NaNs and subnormals can be among them.
        bits = bits * 1664525u + 1013904223u;
        values.push_back(std::bit_cast<float>(bits));
    }
    // ASSERT stops at the first mismatch instead of reporting thousands. The bits are printed
    // because they identify the float exactly, even a NaN.
    for (float v : values) ASSERT_EQ(format_float(v), shortest(v)) << std::bit_cast<std::uint32_t>(v);
    EXPECT_EQ(format_float(21.5f), "21.5");
    EXPECT_EQ(format_float(-0.0f), "-0");
    EXPECT_EQ(format_float(1e6f), "1e+06");
}

// ASSERT macros need a function returning void, so a text that fails to parse is recorded with
// EXPECT and Time{} is returned; std::get on the wrong alternative would throw instead.
Time parsed(const char* text) {
    auto t = parse_rfc3339(text);
    EXPECT_TRUE(std::holds_alternative<Time>(t)) << text;
    return std::holds_alternative<Time>(t) ? std::get<Time>(t) : Time{};
}

// The clock time is printed as written, not moved to UTC: 11:00 at +01:00 stays 11:00. A zone
// other than UTC shows its offset twice, the second time in the place of a name, and trailing
// zeros of the fraction are dropped.
TEST(FormatTime, DateTimeAndTheZoneItWasWrittenIn) {
    EXPECT_EQ(format_time(Time{}), "0001-01-01 00:00:00 +0000 UTC");
    EXPECT_EQ(format_time(parsed("2026-12-15T10:00:00Z")), "2026-12-15 10:00:00 +0000 UTC");
    EXPECT_EQ(format_time(parsed("2026-12-15T11:00:00.25+01:00")), "2026-12-15 11:00:00.25 +0100 +0100");
    EXPECT_EQ(format_time(parsed("2024-02-29T23:59:59.000000001-05:30")), "2024-02-29 23:59:59.000000001 -0530 -0530");
}

TEST(DumpStatusRequest, EmptyEvent) {
    EXPECT_EQ(dump(StatusRequest{}), "{SerialNumber: Model: Version: Uptime:0s Temperature:0 Ip: "
                                     "Timestamp:0001-01-01 00:00:00 +0000 UTC IOActions:<nil>}");
}

TEST(DumpStatusRequest, EveryFieldInDeclarationOrder) {
    StatusRequest r;
    r.SerialNumber = "T-1";
    r.Model = "NT4";
    r.Version = "2.1";
    r.Uptime = std::chrono::seconds(90);
    r.Temperature = 36.5f;
    r.Ip = "10.0.0.7";
    r.Timestamp = parsed("2026-12-15T11:00:00.5+01:00");
    // An empty entry within a list prints as <nil>, while a list without entries prints as [].
    // Both differ from an IOActions that is not set at all, which prints as <nil> itself.
    r.IOActions = IOActions{.Inputs = {IOAssociation{"door", "in"}, std::nullopt}, .Outputs = {}};
    EXPECT_EQ(dump(r), "{SerialNumber:T-1 Model:NT4 Version:2.1 Uptime:1m30s Temperature:36.5 Ip:10.0.0.7 "
                       "Timestamp:2026-12-15 11:00:00.5 +0100 +0100 "
                       "IOActions:{Inputs:[{Name:door IO:in} <nil>] Outputs:[]}}");
}

// Lists are not counted in the room a dump starts with: a long one makes it grow.
TEST(DumpStatusRequest, LongListsAreWrittenWhole) {
    StatusRequest r;
    // The optional must hold a value before the loop reaches through it with ->.
    r.IOActions.emplace();
    std::string inputs;
    for (int i = 0; i < 300; ++i) {
        // Zero to six x's vary the entry lengths, so that growth is not tied to one regular size.
        // For i = 8 the entry is {Name:input-8x IO:8}, with a space before it as it is not the
        // first.
        const std::string name = "input-" + std::to_string(i) + std::string(static_cast<size_t>(i % 7), 'x');
        r.IOActions->Inputs.push_back(IOAssociation{name, std::to_string(i)});
        inputs += (i > 0 ? " {Name:" : "{Name:") + name + " IO:" + std::to_string(i) + "}";
    }
    EXPECT_EQ(dump(r), "{SerialNumber: Model: Version: Uptime:0s Temperature:0 Ip: "
                       "Timestamp:0001-01-01 00:00:00 +0000 UTC IOActions:{Inputs:[" +
                           inputs + "] Outputs:[]}}");
}

// An access event whose identification holds every kind of secret beside a
// card number, which is no secret.
AccessRequest event_with_secrets() {
    AccessRequest r;
    r.SerialNumber = "T-2";
    r.Workcode = -4;
    r.InOut = 1;
    r.Identification.mutable_message().set_code("ID-9");
    auto& credentials = *r.Identification.mutable_message().mutable_credentials();
    auto* first = credentials.add_passwords();
    first->set_username("ann");
    first->set_password("pw-first-Zq81");
    // This entry has no username, so masking must not depend on one being there.
    credentials.add_passwords()->set_password("pw-second-Xk27");
    auto* pin = credentials.add_tags();
    pin->set_number("930417");
    // PIN and card are both tags with a number, and the type alone tells which number is to be
    // masked.
    pin->set_type(Tamsel::model::TAG_TYPE_PIN);
    auto* card = credentials.add_tags();
    card->set_type(Tamsel::model::TAG_TYPE_CARD);
    card->set_number("CARD-0042");
    return r;
}

// The card number and the username must show, or a dump that left the identification out would
// pass as well.
TEST(DumpAccessRequest, SecretsNeverAppear) {
    AccessRequest r = event_with_secrets();
    const std::string text = dump(r);
    EXPECT_THAT(text, Not(HasSubstr("pw-first-Zq81")));
    EXPECT_THAT(text, Not(HasSubstr("pw-second-Xk27")));
    EXPECT_THAT(text, Not(HasSubstr("930417")));
    EXPECT_THAT(text, HasSubstr("CARD-0042"));
    EXPECT_THAT(text, HasSubstr("ann"));
    // The event itself keeps them.
    EXPECT_EQ(r.Identification.message().credentials().passwords(0).password(), "pw-first-Zq81");
    EXPECT_EQ(r.Identification.message().credentials().tags(0).number(), "930417");
}

TEST(DumpAccessRequest, FieldsInDeclarationOrder) {
    const std::string text = dump(event_with_secrets());
    EXPECT_THAT(text, ::testing::StartsWith("{SerialNumber:T-2 Identification:{code: \"ID-9\""));
    EXPECT_THAT(text, ::testing::EndsWith("} Workcode:-4 InOut:INOUT_IN Timestamp:0001-01-01 00:00:00 +0000 UTC}"));

    // A direction without a listed name is printed as its number.
    AccessRequest unlisted;
    unlisted.InOut = 7;
    EXPECT_EQ(dump(unlisted), "{SerialNumber: Identification:{} Workcode:0 InOut:7 "
                              "Timestamp:0001-01-01 00:00:00 +0000 UTC}");
}

// An event read from JSON keeps the bytes its identification was read
// from (none for null), and its dump, printed from them, is the one its
// identification gives without them; where the identification or a member
// within it is read twice, read over what the first left, or a map's key is
// given twice, nothing is kept. Changed after reading, it dumps as changed.
TEST(DumpAccessRequest, ReadEventsDumpAsTheirIdentificationGives) {
    // Here kept means that wire_form() is not null, which holds even for a null identification.
    // Keys match in any letter case, so IDENTIFICATION counts as a second reading. In the last row
    // the number comes from the first tags list and type 4096 from the second, read over it, so
    // the number must be masked although neither list held both.
    struct Case {
        std::string body;
        bool kept;
    } cases[] = {
        {R"({"identification":{"credentials":{"tags":[{"number":"930417","type":4096}]},"code":"ID-9"}})", true},
        {R"({"identification":{"code":"","credentials":{"tags":[{"type":0,"number":"A"}]}}})", true},
        {R"({"identification":{"custom_integer":{"b":0,"a":null}}})", true},
        {R"({"identification":{},"serialNumber":"T-2"})", true},
        {R"({"identification":null})", true},
        {R"({"identification":{"code":"A"},"IDENTIFICATION":{"data":"AQID"}})", false},
        {R"({"identification":{"custom_string":{"a":"1","a":"2"}}})", false},
        {R"({"identification":{"code":"A","data":"AQID","code":""}})", false},
        {R"({"identification":{"credentials":{"tags":[{"number":"930417"},{}],"tags":[{"type":4096}]}}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const json::Parsed parsed = json::parse_text(c.body);
        ASSERT_FALSE(parsed.failure);
        AccessRequest read_event;
        // Unknown keys are refused, so a misspelled key in the table fails the check on
        // reader.failure() below instead of being passed over.
        json::Reader reader(json::UnknownKeys::refuse);
        read(reader, parsed.value, read_event);
        ASSERT_FALSE(reader.failure());
        EXPECT_EQ(read_event.Identification.wire_form() != nullptr, c.kept);
        // The bytes are dropped from a copy, so read_event can still be dumped from its own where
        // it has them, and the two ways of printing are compared.
        AccessRequest same = read_event;
        same.Identification.mutable_message();  // forgets the bytes
        EXPECT_EQ(same.Identification.wire_form(), nullptr);
        EXPECT_EQ(dump(read_event), dump(same));
        EXPECT_THAT(dump(read_event), Not(HasSubstr("930417")));

        // A dump still printed from the bytes read earlier would show the old code here.
        read_event.Identification.mutable_message().set_code("changed");
        EXPECT_THAT(dump(read_event), HasSubstr(R"(Identification:{code: "changed")"));
    }
}

}  // namespace
}  // namespace nodra::model
