/*
 * Holds a plate event's JSON to exact bytes, and the receiver setting to the host and port forms
 * it may take. The JSON tests fill a PlateEvent, pass it to plate_event_json and compare whole
 * strings, so order, blanks and escapes all count. The setting tests go through state that
 * outlasts a call: configure_plate_receiver stores a good value or returns an error, and
 * plate_receiver_url reads what is stored.
 */
#include "camera/plate_event.h"

#include <gtest/gtest.h>

#include <string>

#include "camera/plate_receiver.h"

namespace nodra::camera {
namespace {

using namespace std::string_literals;

TEST(PlateEventJson, KeysInByteOrderWithoutBlanks) {
    PlateEvent event;
    // The keys go in last to first, so output in insertion order would fail. "Plate" sorts before
    // "PlateCount" as its prefix, and "SmartType" before "Sn" because m comes before n.
    for (const char* key : {"Sn", "SmartType", "PlateCount", "Plate", "Mac", "CurrentTime"}) event[key] = "";
    // Six empty strings: the fixed 65 bytes plus two quotes per value.
    const std::string json = plate_event_json(event);
    EXPECT_EQ(json, R"({"CurrentTime":"","Mac":"","Plate":"","PlateCount":"","SmartType":"","Sn":""})");
    // The 65 are 40 bytes of key names, 12 quotes around them, 6 colons, 5 commas and 2 braces.
    EXPECT_EQ(json.size(), 65u + 6 * 2);

    // Bytes, not letters: upper case before lower case, multi-byte characters last.
    EXPECT_EQ(plate_event_json({{"b", "1"}, {"\xC3\xA9", "2"}, {"a", "3"}, {"B", "4"}}),
              "{\"B\":\"4\",\"a\":\"3\",\"b\":\"1\",\"\xC3\xA9\":\"2\"}");
}

struct EscapeCase {
    const char* name;
    // A std::string rather than a char pointer, because one case starts with a NUL byte and needs
    // its length kept.
    std::string plate;
    std::string json;  // the plate's JSON string, quotes included
};

TEST(PlateEventJson, EscapesStrings) {
    const EscapeCase cases[] = {
        {"plain", "ABC-123 x", R"("ABC-123 x")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"line feed, carriage return, tab", "\n\r\t", R"("\n\r\t")"},
        {"other control characters", "\x00\x01\b\f\x1f"s, R"("\u0000\u0001\u0008\u000c\u001f")"},
        {"DEL is not a control escape", "\x7f", "\"\x7f\""},
        {"HTML-sensitive characters", "<a>&", R"("\u003ca\u003e\u0026")"},
        {"line and paragraph separators", "\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
        {"valid multi-byte characters unchanged",
         "\xC3\xA9 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "\"\xC3\xA9 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\""},
        {"lone continuation byte", "A\x80Z", R"("A\ufffdZ")"},
        {"bytes that never start a sequence", "\xFE\xFF\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        {"truncated 2-byte sequence at the end", "A\xC3", R"("A\ufffd")"},
        {"truncated 3-byte sequence", "\xE2\x82x", R"("\ufffd\ufffdx")"},
        {"truncated 4-byte sequence", "\xF0\x9F\x98!", R"("\ufffd\ufffd\ufffd!")"},
        {"overlong 2-byte form", "\xC0\xAF", R"("\ufffd\ufffd")"},
        {"overlong 3-byte form", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
        {"overlong 4-byte form", "\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"valid character right after an invalid byte", "\x80\xC3\xA9<", "\"\\ufffd\xC3\xA9\\u003c\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PlateEvent event = {{"CurrentTime", "t"}, {"Mac", "m"},       {"Plate", c.plate},
                                  {"PlateCount", "2"},  {"SmartType", "s"}, {"Sn", "n"}};
        EXPECT_EQ(plate_event_json(event), R"({"CurrentTime":"t","Mac":"m","Plate":)" + c.json +
                                               R"(,"PlateCount":"2","SmartType":"s","Sn":"n"})");
    }
}

TEST(PlateReceiverSetting, AcceptsHostWithOptionalPort) {
    // Ports 1 and 65535 are the ends of the accepted range; 0 and 65536 are refused below.
    for (const char* value : {"localhost", "localhost:8080", "plates.example.com", "receiver-1.lan:1", "192.168.10.20",
                              "192.168.10.20:65535"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(configure_plate_receiver(value), std::nullopt);
        EXPECT_EQ(plate_receiver_url(), "http://"s + value + "/new-plate");
    }
}

TEST(PlateReceiverSetting, RefusesOtherValuesAndKeepsTheSetting) {
    for (const char* value : {"", " ", "plates .lan", "plates.lan ", "http://plates.lan", "plates.lan/new-plate",
                              "plates.lan:", ":8080", "plates.lan:0", "plates.lan:65536", "plates.lan:80a",
                              "plates.lan:+80", "plates.lan:-1", "plates.lan:80:81", "plates_lan", "[::1]:80"}) {
        SCOPED_TRACE(value);
        // Stored anew for each value, so that the URL check below cannot pass on what an earlier
        // case or test left.
        ASSERT_EQ(configure_plate_receiver("kept.lan:9000"), std::nullopt);
        const MaybeError error = configure_plate_receiver(value);
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->text().find("PLATE_RECEIVER_HOST"), std::string::npos) << error->text();
        EXPECT_EQ(plate_receiver_url(), "http://kept.lan:9000/new-plate");
    }
}

}  // namespace
}  // namespace nodra::camera
