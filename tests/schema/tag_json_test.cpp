/*
 * Checks how protobuf messages are turned into tag JSON and read back, by comparing exact JSON
 * text and exact faults. The write tests fill messages by hand, while most read tests start from
 * text, read it into a message and write that message out again, so a wrong writer shows up in the
 * read tests as well. A second group walks the descriptors of the schemas, generates JSON for them
 * and requires the reader's two routes, through wire bytes and through reflection, to agree. The
 * last group covers the filter message, which has its own reading rules and its own handling of
 * faults.
 */
#include "schema/tag_json.h"

#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Orvane/model/configuration.pb.h"
#include "Orvane/model/log.pb.h"
#include "Orvane/model/query.pb.h"
#include "Orvane/model/user.pb.h"
#include "Tamsel/model/identification.pb.h"
#include "Tamsel/model/user.pb.h"
#include "json/parser.h"
#include "schema/text_form.h"
#include "every_message_type.h"

namespace nodra::schema {
namespace {

using K = json::Failure::Kind;
using Tamsel::model::Identification;

// The expectation here does not stop the test, so a failed write goes on and returns "<failed>".
// That is no JSON text, so the caller's own comparison fails too instead of passing by accident.
std::string write(const google::protobuf::Message& message) {
    const std::optional<std::string> json = write_tag_json(message);
    EXPECT_TRUE(json) << message.ShortDebugString();
    return json.value_or("<failed>");
}

// Result of one read. The message is kept beside the failure because several tests check what a
// failed read left in it.
template <class M>
struct Read {
    M message;
    std::optional<json::Failure> failure;
};

// Reads into a copy of `start`, so one start value can serve many cases. M follows from `start`
// when it is passed and has to be named when it is not. Unknown keys are refused unless the caller
// asks otherwise.
template <class M>
Read<M> read(const std::string& text, M start = {}, json::UnknownKeys unknown = json::UnknownKeys::refuse) {
    Read<M> out{std::move(start), std::nullopt};
    out.failure = read_tag_json(text, out.message, unknown);
    return out;
}

// ---- Writing

TEST(TagJsonWriteTest, FieldsInDeclarationOrderAndEmptyOnesLeftOut) {
    Identification id;
    EXPECT_EQ(write(id), "{}");
    // The length is given because the data begins with a zero byte: built from a plain C string it
    // would end there and be empty. The bytes 00 01 02 are the 24 bits that base64 splits into 0,
    // 0, 4, 2, hence "AAEC".
    id.set_data(std::string("\x00\x01\x02", 3));
    // Set after data yet expected before it: the output follows the declaration, not the order of
    // the calls.
    id.set_code("A1");
    EXPECT_EQ(write(id), R"({"code":"A1","data":"AAEC"})");
    id.clear_data();
    EXPECT_EQ(write(id), R"({"code":"A1"})");

    Tamsel::model::Tag tag;
    tag.set_status(static_cast<Tamsel::model::TagStatus>(2));  // unlisted numbers are kept
    tag.set_type(Tamsel::model::TAG_TYPE_PLATE);
    tag.set_default_(true);
    // A plain false counts as empty, so "duress" is missing from the expected text while the true
    // "default" is there.
    tag.set_duress(false);
    EXPECT_EQ(write(tag), R"({"type":16384,"status":2,"default":true})");
}

TEST(TagJsonWriteTest, PresentMessagesAreObjectsEvenWhenEmpty) {
    Tamsel::model::Tag tag;
    // Calling the mutable accessor is enough to make the submessage present, though nothing is set
    // in it.
    tag.mutable_expiration_time();
    EXPECT_EQ(write(tag), R"({"expiration_time":{}})");
    tag.mutable_expiration_time()->set_seconds(-5);
    // Above the 999999999 that a Timestamp allows for nanos. The writer copies the number and does
    // not normalise it into seconds.
    tag.mutable_expiration_time()->set_nanos(2000000000);
    // This is 2^53 + 1, the first whole number a double cannot hold. Passed through a double it
    // would come out as 9007199254740992.
    tag.mutable_updated_at()->set_seconds(9007199254740993);  // 64-bit numbers stay exact
    EXPECT_EQ(write(tag),
              R"({"expiration_time":{"seconds":-5,"nanos":2000000000},"updated_at":{"seconds":9007199254740993}})");

    Tamsel::model::Credentials credentials;
    // A list element with nothing set still takes its place in the array; dropping it would change
    // the list's length.
    credentials.add_passwords();
    EXPECT_EQ(write(credentials), R"({"passwords":[{}]})");
}

TEST(TagJsonWriteTest, UserMembersInDeclarationOrder) {
    Tamsel::model::User user;
    // Setting a field to its zero value is the same as leaving it alone, so both of these calls
    // leave the output at "{}".
    user.set_enabled(false);
    user.set_admin_level(Tamsel::model::ADMIN_LEVEL_INVALID);
    EXPECT_EQ(write(user), "{}");

    // The members are set in nearly the reverse of the expected order, so output in call order
    // could not pass.
    user.mutable_credentials()->add_tags()->set_type(Tamsel::model::TAG_TYPE_CARD);
    user.set_schedule_id(4);
    user.set_enabled(true);
    user.set_admin_level(Tamsel::model::ADMIN_LEVEL_ADMINISTRATOR);
    user.mutable_date_start();
    user.set_message("m");
    // A byte that is not valid UTF-8, which a bytes field may hold. One byte fills two base64
    // characters and needs two of padding: "/w==".
    user.set_photo("\xFF");
    user.set_surname("s");
    user.set_name("n");
    user.set_code("c");
    user.set_id(1);
    EXPECT_EQ(write(user),
              R"({"id":1,"code":"c","name":"n","surname":"s","photo":"/w==","message":"m","date_start":{},)"
              R"("admin_level":65535,"enabled":true,"schedule_id":4,"credentials":{"tags":[{"type":8192}]}})");
}

TEST(TagJsonWriteTest, MapMembersInByteOrderOfTheirKeys) {
    Identification id;
    // A protobuf map has no defined iteration order, so the writer has to sort. The keys compare
    // as unsigned bytes: "B" (0x42), "a" (0x61), "b" (0x62), then the two-byte key starting with
    // 0xC3, which signed chars would put first.
    auto& strings = *id.mutable_biographic_string();
    strings["b"] = "2";
    strings["\xC3\xA9"] = "4";
    strings["a"] = "1";
    strings["B"] = "3";
    (*id.mutable_biographic_integer())["zero"] = 0;
    // The entry "zero" is written although its value is 0: leaving out empty values applies to
    // fields, not to map entries.
    EXPECT_EQ(write(id),
              "{\"biographic_string\":{\"B\":\"3\",\"a\":\"1\",\"b\":\"2\",\"\xC3\xA9\":\"4\"},"
              "\"biographic_integer\":{\"zero\":0}}");
}

TEST(TagJsonWriteTest, OneofIsDataWhereItsFirstMemberIsDeclared) {
    Orvane::model::Configuration config;
    // An unset oneof is the exception to leaving out empty members: it is written as null under
    // "Data".
    EXPECT_EQ(write(config), R"({"Data":null})");
    config.set_id(3);
    config.set_type(Orvane::model::CONFIGURATION_TYPE_INTERNAL);
    config.set_name("n");
    (*config.mutable_common()->mutable_name())["k"] = "v";
    EXPECT_EQ(write(config), R"({"id":3,"type":4096,"name":"n","Data":{"Common":{"name":{"k":"v"}}}})");
    // Setting another member of a oneof clears the one before it, so "Common" disappears from the
    // next expected text.
    config.mutable_sap_rfc();
    EXPECT_EQ(write(config), R"({"id":3,"type":4096,"name":"n","Data":{"SapRfc":{}}})");
}

TEST(TagJsonWriteTest, TextIsEscapedAndNumbersTakeTheirShortestForm) {
    Identification id;
    id.set_code("<a&b>\xE2\x80\xA8\xFF\"\n");
    EXPECT_EQ(write(id), R"({"code":"\u003ca\u0026b\u003e\u2028\ufffd\"\n"})");

    Orvane::model::Log log;
    log.set_latitude(1e-7);
    log.set_longitude(1e21);
    // The nearest float is 123456792, but the shortest digits that read back as that float are
    // 12345679, hence 123456790 in the expected text.
    log.set_altitude(123456789.0f);
    // Floats have to be formatted at float precision. Widened to double first, this one would
    // print as 0.10000000149011612.
    log.set_speed(0.1f);
    log.set_course(1e-7f);
    // The largest finite float, so still a value that can be written.
    log.set_mdcourse(3.4028235e38f);
    EXPECT_EQ(write(log), R"({"latitude":1e-7,"longitude":1e+21,"altitude":123456790,"speed":0.1,"course":1e-7,)"
                          R"("mdcourse":3.4028235e+38})");
    log.set_latitude(0.1);
    // The same number as the altitude above, but in a double, which holds it exactly, so all nine
    // digits stay.
    log.set_longitude(123456789);
    log.clear_altitude();
    log.clear_speed();
    log.clear_course();
    log.clear_mdcourse();
    EXPECT_EQ(write(log), R"({"latitude":0.1,"longitude":123456789})");
}

TEST(TagJsonWriteTest, NanOrInfinityFailsTheWrite) {
    Orvane::model::Log log;
    // JSON has no notation for NaN or infinity. The writer is called directly in this test because
    // the helper would report the expected failure as an error.
    log.set_latitude(std::nan(""));
    EXPECT_FALSE(write_tag_json(log));
    // Makes latitude writable again, so that the second failure can come only from the float
    // field.
    log.set_latitude(1);
    log.set_speed(std::numeric_limits<float>::infinity());
    EXPECT_FALSE(write_tag_json(log));
}

TEST(TagJsonWriteTest, UnrecognisedDataIsNotWritten) {
    // An undeclared field's key is its number shifted left by three bits plus the wire type: 99 *
    // 8 + 0 = 792, which as a varint is 98 06. The "A" is a literal of its own because a hex
    // escape takes every hex digit after it, and "\x01A" would be read as one character.
    Identification id;
    // Field 1 "A", then an undeclared field 99 holding the varint 1.
    ASSERT_TRUE(
        id.ParseFromString(std::string("\x0A\x01"
                                       "A"
                                       "\x98\x06\x01",
                                       6)));
    // Shows that the parser kept field 99. Without this the check below could pass simply because
    // there was nothing to leave out.
    ASSERT_FALSE(id.GetReflection()->GetUnknownFields(id).empty());
    EXPECT_EQ(write(id), R"({"code":"A"})");
}

// ---- Reading

TEST(TagJsonReadTest, ReadsWhatItWouldWrite) {
    // `text` is read into an empty message and the result is written again, which has to give
    // `written`.
    struct Case {
        std::string text;
        std::string written;
    };
    // Repeated keys are the subtle part. With "tags" given as [n, m] and then as [{"number":"1"}],
    // element 0 keeps its name and gains the number, and "m" is cut because the second array has
    // one element. A repeated map key, by contrast, only replaces its own entry, and a repeated
    // map adds to the entries there. 4294967295 is the largest uint32.
    const Case cases[] = {
        {R"({"code":"A1"})", R"({"code":"A1"})"},
        // Names match exactly, else by case folding.
        {R"({"Code":"A1"})", R"({"code":"A1"})"},
        {R"({"CODE":"A1","BIOGRAPHIC_STRING":{"K":"v"}})", R"({"code":"A1","biographic_string":{"K":"v"}})"},
        // A member given twice is applied twice; null leaves text as it is.
        {R"({"code":"A","code":"B"})", R"({"code":"B"})"},
        {R"({"code":"A","code":null})", R"({"code":"A"})"},
        // Bytes: padded base64 with line breaks skipped, or byte values; null empties them.
        {R"({"data":"AAEC"})", R"({"data":"AAEC"})"},
        {R"({"data":"AA\r\nEC"})", R"({"data":"AAEC"})"},
        {R"({"data":[0,1,2]})", R"({"data":"AAEC"})"},
        {R"({"data":"AAEC","data":null})", R"({})"},
        // Messages: null is absent, {} present; enumerations keep any int32.
        {R"({"credentials":null})", R"({})"},
        {R"({"credentials":{}})", R"({"credentials":{}})"},
        {R"({"credentials":{"tags":[{"type":16384,"number":"X1","status":1}]}})",
         R"({"credentials":{"tags":[{"type":16384,"number":"X1","status":1}]}})"},
        {R"({"credentials":{"fingerprints":[{"finger":1000,"algorithm":-7}]}})",
         R"({"credentials":{"fingerprints":[{"finger":1000,"algorithm":-7}]}})"},
        // A null element is kept as an entry with nothing set.
        {R"({"credentials":{"tags":[null,{"default":true}]}})", R"({"credentials":{"tags":[{},{"default":true}]}})"},
        // Times are read as they are, without range checks.
        {R"({"credentials":{"passwords":[{"expiration_time":{"seconds":-5,"nanos":2000000000}}]}})",
         R"({"credentials":{"passwords":[{"expiration_time":{"seconds":-5,"nanos":2000000000}}]}})"},
        {R"({"credentials":{"passwords":[{"created_at":{}}]}})",
         R"({"credentials":{"passwords":[{"created_at":{}}]}})"},
        {R"({"credentials":{"passwords":[{"created_at":{},"created_at":null}]}})",
         R"({"credentials":{"passwords":[{}]}})"},
        // Maps take any keys; a key given again replaces its value; null empties the map.
        {R"({"biographic_integer":{"a":4294967295,"b":0}})", R"({"biographic_integer":{"a":4294967295,"b":0}})"},
        {R"({"biographic_string":{"b":"1","a":"2","b":"3"}})", R"({"biographic_string":{"a":"2","b":"3"}})"},
        {R"({"custom_string":{"":"x","a":null}})", R"({"custom_string":{"":"x","a":""}})"},
        {R"({"biographic_string":{"a":"1"},"biographic_string":{"b":"2"}})",
         R"({"biographic_string":{"a":"1","b":"2"}})"},
        {R"({"biographic_string":{"a":"1"},"biographic_string":null})", R"({})"},
        // A message given again is read into the one already there, list elements included.
        {R"({"credentials":{"tags":[{"name":"n"}]},"credentials":{"passwords":[{}]}})",
         R"({"credentials":{"tags":[{"name":"n"}],"passwords":[{}]}})"},
        {R"({"credentials":{"tags":[{"name":"n"},{"name":"m"}],"tags":[{"number":"1"}]}})",
         R"({"credentials":{"tags":[{"name":"n","number":"1"}]}})"},
        {R"({"credentials":{"tags":[{"name":"n"}]},"credentials":null})", R"({})"},
        {"null", "{}"},
    };
    for (const Case& c : cases) {
        const Read<Identification> got = read<Identification>(c.text);
        // The streamed text is evaluated only when the expectation fails, so the failure is
        // dereferenced only when there is one.
        EXPECT_FALSE(got.failure) << c.text << ": " << got.failure->message();
        EXPECT_EQ(write(got.message), c.written) << c.text;
    }
}

TEST(TagJsonReadTest, MapsReadIntoTheMapItself) {
    const Read<Identification> got = read<Identification>(R"({"biographic_string":{"b":"1","a":"2","b":"3"}})");
    ASSERT_FALSE(got.failure);
    // Asks the map itself, not the written text: "b" was given twice, and a size of 2 shows that
    // the second entry replaced the first.
    ASSERT_EQ(got.message.biographic_string().size(), 2u);
    EXPECT_EQ(got.message.biographic_string().at("a"), "2");
    EXPECT_EQ(got.message.biographic_string().at("b"), "3");
}

TEST(TagJsonReadTest, ListsOfValuesAreReadOverTheListThere) {
    // Each case starts from a copy of this user, with ids 1, 2, 3 and one name, so what a case
    // leaves alone can be told from what it clears.
    Orvane::model::User start;
    for (uint32_t id : {1, 2, 3}) start.add_groups_id(id);
    start.add_groups_name("a");
    struct Case {
        std::string text;
        std::vector<uint32_t> ids;
        std::vector<std::string> names;
    };
    // In the first case null keeps id 1, 5 replaces 2, and 3 is cut because the array has two
    // elements. In the third the first array makes the list 7, 8, 9, 10 and the second keeps only
    // element 0, as it was. A null list and an empty array both clear it.
    const Case cases[] = {
        // Element i is read over element i; null leaves it; the list is cut to the array's length.
        {R"({"groups_id":[null,5]})", {1, 5}, {"a"}},
        // Elements past the end are new, empty when null.
        {R"({"groups_name":[null,"b",null]})", {1, 2, 3}, {"a", "b", ""}},
        {R"({"groups_id":[7,8,9,10],"groups_id":[null]})", {7}, {"a"}},
        {R"({"groups_id":null,"groups_name":[]})", {}, {}},
    };
    for (const Case& c : cases) {
        const auto got = read<Orvane::model::User>(c.text, start);
        ASSERT_FALSE(got.failure) << c.text << ": " << got.failure->message();
        EXPECT_EQ(std::vector<uint32_t>(got.message.groups_id().begin(), got.message.groups_id().end()), c.ids) << c.text;
        EXPECT_EQ(std::vector<std::string>(got.message.groups_name().begin(), got.message.groups_name().end()), c.names)
            << c.text;
    }
    // An element of the wrong type is a fault at the list's key.
    const auto bad = read<Orvane::model::User>(R"({"groups_id":[1,"x",3]})");
    ASSERT_TRUE(bad.failure);
    EXPECT_EQ(bad.failure->kind, K::wrong_type);
    // The path has no index, so it does not tell which element was at fault.
    EXPECT_EQ(bad.failure->path, "groups_id");
}

TEST(TagJsonReadTest, TheOneofTakesOnlyNull) {
    Orvane::model::Configuration start;
    // Gives the null below a member to clear. The key "data" also has to match "Data" by case
    // folding.
    start.mutable_common();
    const auto unset = read<Orvane::model::Configuration>(R"({"id":3,"data":null})", start);
    EXPECT_FALSE(unset.failure);
    EXPECT_EQ(write(unset.message), R"({"id":3,"Data":null})");

    // Both an object naming a member and a bare string are refused, so a set oneof, although it
    // can be written, cannot be read back.
    for (const std::string text : {R"({"Data":{"Common":{}}})", R"({"Data":"Common"})"}) {
        const auto got = read<Orvane::model::Configuration>(text);
        ASSERT_TRUE(got.failure) << text;
        EXPECT_EQ(got.failure->kind, K::wrong_type) << text;
        EXPECT_EQ(got.failure->path, "Data") << text;
    }
    // The members are no keys of their own.
    EXPECT_EQ(read<Orvane::model::Configuration>(R"({"common":{}})").failure->kind, K::unknown_field);
}

// One text that must fail, with the failure expected. For a type or syntax error the last field is
// empty; for an unknown field or a base64 error the path is empty and the position 0.
struct Fault {
    std::string text;
    K kind;
    std::string path;
    // Offset just past the value at fault, or just past the opening bracket when that value is an
    // array or object. In {"code":1} the 1 is at offset 8, giving 9; in {"credentials":[]} the
    // bracket is at 15, giving 16.
    size_t position;
    std::string message;  // unknown_field and other
};

TEST(TagJsonReadTest, FaultsAreTheFirstInDocumentOrder) {
    // The number cases sit one step outside the range: 256 for a byte, 2147483648 for an int32
    // enumeration, 4294967296 for a uint32. Enumerations take numbers only, so a value's name is a
    // type error. "AAE" lacks the padding that would complete its group of four characters.
    const Fault cases[] = {
        // Undeclared names, descriptor JSON names included, fail a strict read at every depth.
        {R"({"biographicString":{}})", K::unknown_field, "", 0, R"(json: unknown field "biographicString")"},
        {R"({"credentials":{"tags":[{"expirationTime":{}}]}})", K::unknown_field, "", 0,
         R"(json: unknown field "expirationTime")"},
        {R"({"credentials":{"tags":[{"created_at":{"seconds":1,"extra":2}}]}})", K::unknown_field, "", 0,
         R"(json: unknown field "extra")"},
        // Type errors name the declared keys; lists and maps add nothing.
        {R"({"code":1})", K::wrong_type, "code", 9, ""},
        {"[]", K::wrong_type, "", 1, ""},
        {R"({"credentials":[]})", K::wrong_type, "credentials", 16, ""},
        {R"({"data":[256]})", K::wrong_type, "data", 12, ""},
        {R"({"data":[0,"1"]})", K::wrong_type, "data", 14, ""},
        {R"({"credentials":{"fingerprints":[{"finger":"FINGER_RIGHT_THUMB"}]}})", K::wrong_type,
         "credentials.fingerprints.finger", 62, ""},
        {R"({"credentials":{"fingerprints":[{"finger":2147483648}]}})", K::wrong_type,
         "credentials.fingerprints.finger", 52, ""},
        {R"({"biographic_integer":{"a":-1}})", K::wrong_type, "biographic_integer", 29, ""},
        {R"({"biographic_integer":{"a":4294967296}})", K::wrong_type, "biographic_integer", 37, ""},
        {R"({"credentials":{"tags":[{"expiration_time":"2020-01-01T00:00:00Z"}]}})", K::wrong_type,
         "credentials.tags.expiration_time", 65, ""},
        {R"({"credentials":{"tags":[{"created_at":{"seconds":1.5}}]}})", K::wrong_type,
         "credentials.tags.created_at.seconds", 52, ""},
        // Base64 errors are faults of their own.
        {R"({"data":"AAE"})", K::other, "", 0, "illegal base64 data at input byte 0"},
        // The first in document order wins; syntax errors come before anything.
        {R"({"bogus":1,"code":1})", K::unknown_field, "", 0, R"(json: unknown field "bogus")"},
        {R"({"code":1,"bogus":1})", K::wrong_type, "code", 9, ""},
        {R"({"code":1,"data":"AAE"})", K::wrong_type, "code", 9, ""},
        {R"({"code":1,})", K::syntax, "", 11, ""},
        {R"({"code":"A"} x)", K::syntax, "", 14, ""},
    };
    for (const Fault& c : cases) {
        // Adds the case's text to every failure reported in this pass of the loop, so the checks
        // below need not repeat it.
        SCOPED_TRACE(c.text);
        const Read<Identification> got = read<Identification>(c.text);
        // Has to be an assertion that stops the test: the lines after it dereference the failure.
        ASSERT_TRUE(got.failure);
        EXPECT_EQ(got.failure->kind, c.kind);
        EXPECT_EQ(got.failure->path, c.path);
        EXPECT_EQ(got.failure->position, c.position);
        EXPECT_EQ(got.failure->text, c.message);
    }
}

TEST(TagJsonReadTest, UndeclaredNamesAreSkippedWhenTheReaderAllowsThem) {
    const Read<Identification> got = read<Identification>(
        R"({"code":"A","biographicString":{"x":1},"credentials":{"tags":[{"expirationTime":{}}]}})", {},
        json::UnknownKeys::skip);
    EXPECT_FALSE(got.failure);
    // The unknown key is skipped, but the tag that held it is still an element, so the list has
    // one empty entry.
    EXPECT_EQ(write(got.message), R"({"code":"A","credentials":{"tags":[{}]}})");
}

TEST(TagJsonReadTest, EmbeddedUnderARecordKeyTheFieldPathGoesOn) {
    const json::Parsed parsed =
        json::parse(R"({"identification":{"code":"A","credentials":{"tags":[{"type":"x"}]}}})", false);
    ASSERT_FALSE(parsed.failure);
    // The same reader serves the outer object and the message inside it. That is how the message's
    // path is joined to the key it was found under.
    json::Reader reader;
    Identification id;
    // Pairs a key with the function that reads its value. The message reader is called while the
    // outer key is being read, so its faults come out below "identification".
    const json::Field fields[] = {{"identification", [&](const json::Node& v) { read_tag_json(reader, v, id); }}};
    reader.read_object(parsed.value, fields);
    ASSERT_TRUE(reader.failure());
    EXPECT_EQ(reader.failure()->kind, K::wrong_type);
    EXPECT_EQ(reader.failure()->path, "identification.credentials.tags.type");
    // A type error does not undo what was read: the code before it stays in the message.
    EXPECT_EQ(id.code(), "A");
}

// An empty message is read through its wire form, one that holds something
// (here only unrecognised data, which reading leaves alone) through
// reflection: both must end alike, in the message and in the fault.
void expect_read_alike(const google::protobuf::Message& prototype, const std::string& text) {
    SCOPED_TRACE(prototype.GetDescriptor()->full_name() + " " + text);
    const std::unique_ptr<google::protobuf::Message> empty(prototype.New());
    const std::unique_ptr<google::protobuf::Message> holding(prototype.New());
    // Makes the message non-empty without setting a declared field, which sends the read down the
    // reflection route while the declared content starts out the same in both messages.
    holding->GetReflection()->MutableUnknownFields(holding.get())->AddVarint(999, 1);
    const auto empty_failure = read_tag_json(text, *empty, json::UnknownKeys::refuse);
    const auto holding_failure = read_tag_json(text, *holding, json::UnknownKeys::refuse);
    // The comparison takes unrecognised fields into account, so the marker has to go first or the
    // two messages would differ by it.
    holding->GetReflection()->MutableUnknownFields(holding.get())->Clear();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*empty, *holding))
        << empty->ShortDebugString() << " | " << holding->ShortDebugString();
    // Both reads have to fail or both succeed. Stopping here otherwise keeps the checks below from
    // dereferencing a failure that is not there.
    ASSERT_EQ(empty_failure.has_value(), holding_failure.has_value());
    if (empty_failure) {
        EXPECT_EQ(empty_failure->kind, holding_failure->kind);
        EXPECT_EQ(empty_failure->path, holding_failure->path);
        EXPECT_EQ(empty_failure->position, holding_failure->position);
        EXPECT_EQ(empty_failure->text, holding_failure->text);
    }
}

// What the generated JSON holds: values that fit the member, values of another JSON type, or the
// type's zero value.
enum class Values { good, wrong, zero };
// Members in declaration order, reversed, or in declaration order and then
// every member again with its zero value, at every depth.
enum class Order { declared, reversed, twice };

// Declared ahead because the two functions call each other: an object is built from its members,
// and a message member is again an object.
std::vector<std::string> members_of(const google::protobuf::Descriptor& type, Values values, Order order, int depth);

// A JSON object for `type` with every member set: good values of the
// member's type, values of the wrong type, or each type's zero value. Lists
// hold a null element, maps keys out of order; messages nest two levels deep.
std::string every_member(const google::protobuf::Descriptor& type, Values values, Order order = Order::declared,
                         int depth = 0) {
    std::vector<std::string> members = members_of(type, values, order, depth);
    // Turns round only this object's members. Nested objects are reversed by their own call, which
    // gets the same order passed down.
    if (order == Order::reversed) std::reverse(members.begin(), members.end());
    if (order == Order::twice) {
        // The second round has the same keys with zero values, so each member is read over what
        // the first round left. Nested objects do the same for themselves.
        for (std::string& again : members_of(type, Values::zero, order, depth)) members.push_back(std::move(again));
    }
    std::string out = "{";
    // The text is longer than one character once a member follows the opening brace, so the first
    // gets no comma and a type without members gives "{}".
    for (const std::string& member : members) out += (out.size() > 1 ? "," : "") + member;
    return out + "}";
}

// The members of every_member's object, in declaration order.
std::vector<std::string> members_of(const google::protobuf::Descriptor& type, Values values, Order order, int depth) {
    using google::protobuf::FieldDescriptor;
    // JSON text for one value of the field's type, without regard to whether the field is a list
    // or a map; the loop below adds the brackets.
    const auto value = [&](const FieldDescriptor* f) -> std::string {
        // A number is wrong for strings and bytes, a string for everything else. Message members
        // get the string too, so wrong values do not nest.
        if (values == Values::wrong) return f->cpp_type() == FieldDescriptor::CPPTYPE_STRING ? "7" : R"("x")";
        // Messages are let through to the switch, where they nest with zero values inside them,
        // not as a bare zero.
        if (values == Values::zero && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
            if (f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) return "false";
            return f->cpp_type() == FieldDescriptor::CPPTYPE_STRING ? R"("")" : "0";
        }
        // Integers take an end of their range, so reading them through a narrower type or a double
        // would show. -0.0 equals 0 in a comparison though its bits differ, and both routes have
        // to treat it alike.
        switch (f->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32:
            case FieldDescriptor::CPPTYPE_ENUM: return "-2147483648";
            case FieldDescriptor::CPPTYPE_INT64: return "-9223372036854775808";
            case FieldDescriptor::CPPTYPE_UINT32: return "4294967295";
            case FieldDescriptor::CPPTYPE_UINT64: return "18446744073709551615";
            case FieldDescriptor::CPPTYPE_FLOAT:
            case FieldDescriptor::CPPTYPE_DOUBLE: return "-0.0";
            case FieldDescriptor::CPPTYPE_BOOL: return "true";
            case FieldDescriptor::CPPTYPE_STRING:
                // Bytes are given as an array with both ends of the byte range. The string has an
                // escaped letter and half of a surrogate pair, which stands for no character by
                // itself; being raw, the literal passes both escapes on to the JSON parser.
                return f->type() == FieldDescriptor::TYPE_BYTES ? R"([0,255,7])" : R"("Zo\u00eb \ud800")";
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // The outermost object has depth 0 and objects at depth 2 give their message
                // members as "{}". This limit is also what ends the recursion for a type that
                // contains itself.
                return depth < 2 ? every_member(*f->message_type(), values, order, depth + 1) : "{}";
        }
        // Each case above returns, so this is only for a type the switch does not list.
        return "null";
    };
    std::vector<std::string> members;
    for (int i = 0; i < type.field_count(); ++i) {
        const FieldDescriptor* f = type.field(i);
        // Members of a oneof are no keys for the reader. A proto3 optional field sits in a
        // synthetic oneof, which this call does not report, so such fields are still generated.
        if (f->real_containing_oneof()) continue;
        std::string member = "\"" + f->name() + "\":";
        // Has to be asked before the list test, because protobuf represents a map as a repeated
        // field of entries and both tests hold for it.
        if (f->is_map()) {
            const std::string v = value(f->message_type()->map_value());
            member += "{\"b\":" + v + ",\"a\":null,\"\":" + v + "}";
        } else if (f->is_repeated()) {
            // The null stands between two values, so an element wrongly dropped would move the one
            // after it.
            member += "[" + value(f) + ",null," + value(f) + "]";
        } else {
            member += value(f);
        }
        members.push_back(std::move(member));
    }
    return members;
}

TEST(TagJsonReadTest, AnEmptyMessageReadsAsOneThatHoldsSomething) {
    for (const char* text : {
             R"({"code":"A1","credentials":{"tags":[{"number":"04A1B2C3","type":8192}]}})",
             R"({"CODE":"A","Credentials":{"TAGS":[null,{"default":true,"created_at":null}],"passwords":null}})",
             R"({"data":"AA\r\nEC","thumbnail":[1,2],"biographic_string":{"b":"1","a":null,"b":"3"}})",
             R"({"credentials":{"fingerprints":[{"finger":"FINGER_RIGHT_THUMB","template":"AAE"}],"tags":5}})",
             R"({"credentials":{"tags":[{"expirationTime":{}}]},"code":1})",
             R"({"code":"A","code":"B","credentials":{"tags":[{"name":"n"}]},"credentials":null})",
             R"({"credentials":{"tags":[{"name":"n"},{"name":"m"}],"tags":[{"number":"1"}]}})",
             R"({"data":"AAEC","data":[7]})",
             "null",
             "[]",
         }) {
        expect_read_alike(Identification::default_instance(), text);
    }
    for (const auto* text : {R"({"id":3,"data":null})", R"({"Data":{"Common":{}}})"}) {
        expect_read_alike(Orvane::model::Configuration::default_instance(), text);
    }
    // Every member of every message type of both schemas, with values that
    // fit and with values that do not.
    const auto types = every_message_type();
    for (const auto* type : types) {
        // Stops before the descriptor is dereferenced below.
        ASSERT_NE(type, nullptr);
        // The default instance of the compiled class for this descriptor. The factory owns it; it
        // is used only to create fresh messages.
        const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
        expect_read_alike(*prototype, every_member(*type, Values::good));
        expect_read_alike(*prototype, every_member(*type, Values::wrong));
        // Repeated members are read over earlier values, and the zero values in the second round
        // have to clear or keep them alike on both routes.
        expect_read_alike(*prototype, every_member(*type, Values::good, Order::twice));
    }
    // With an empty list of types the loop above would pass without checking anything.
    EXPECT_GT(types.size(), 50u);  // both schemas were walked
}

// The bytes a message was read from as tag JSON, where reading kept them:
// whether they were kept, and if so whether they print as the message does.
bool wire_form_prints_as_the_message(const google::protobuf::Message& prototype, const std::string& text) {
    SCOPED_TRACE(prototype.GetDescriptor()->full_name() + " " + text);
    const json::Parsed parsed = json::parse_text(text);
    EXPECT_FALSE(parsed.failure);
    const std::unique_ptr<google::protobuf::Message> message(prototype.New());
    const google::protobuf::Descriptor& type = *message->GetDescriptor();
    json::Reader reader(json::UnknownKeys::refuse);
    // Starts with a value so that a read which keeps no bytes has to reset it. If it were merely
    // left alone, this text would be taken for the message's bytes below.
    std::optional<std::string> wire_form = "left from before";
    read_tag_json(reader, parsed.value, *message, type, wire_form);
    EXPECT_FALSE(reader.failure()) << reader.failure()->text;
    if (!wire_form) return false;
    // The bytes kept are all there is: the message is made from them when asked.
    EXPECT_EQ(message->ByteSizeLong(), 0u);
    const std::unique_ptr<google::protobuf::Message> read_alone(prototype.New());
    // The same value read without asking for the bytes, which fills the message itself and gives
    // the text to compare against.
    read_tag_json(reader, parsed.value, *read_alone, type);
    std::string from_wire_form;
    std::string from_message;
    // One text is printed straight from the bytes, the other from the message, both for the same
    // type. They have to match exactly, including the order of members and the empty values left
    // out.
    append_text_form_of_wire_form(from_wire_form, *wire_form, type);
    append_text_form(from_message, *read_alone, type);
    EXPECT_EQ(from_wire_form, from_message);
    return true;
}

TEST(TagJsonReadTest, KeepsTheBytesItReadFromWhichPrintAsTheMessage) {
    for (const char* text : {
             R"({"code":"A1","credentials":{"tags":[{"number":"04A1B2C3","type":8192}]}})",
             // Members after others numbered higher, at every depth.
             R"({"credentials":{"tags":[{"status":1,"number":"1234","type":4096}],"fingerprints":[{}]},"code":"B"})",
             // Empty values, which the message neither keeps nor writes.
             R"({"code":"","data":"","credentials":{"tags":[{"type":0,"duress":false,"name":"","number":"7"}]}})",
             // Map values empty or null, and keys given in no order.
             R"({"custom_integer":{"b":0,"a":null,"c":3},"biographic_string":{"z":"","":null},"code":"C"})",
             R"({"credentials":{"tags":[null,{},{"expiration_time":{"nanos":0,"seconds":-1}}]}})",
             R"({"credentials":{},"thumbnail":[0]})",
             "{}",
             "null",
         }) {
        EXPECT_TRUE(wire_form_prints_as_the_message(Identification::default_instance(), text));
    }
    // Every member of every message type, empty or not, in either order,
    // a back-office Filter below the top too; only a Filter itself, which has
    // a reading of its own, keeps no bytes.
    for (const auto* type : every_message_type()) {
        const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
        // Wrong values are left out because the helper expects the read to succeed, and repeated
        // members because bytes are not kept for them, as the next test shows.
        for (const Values values : {Values::good, Values::zero}) {
            for (const Order order : {Order::declared, Order::reversed}) {
                EXPECT_EQ(wire_form_prints_as_the_message(*prototype, every_member(*type, values, order)),
                          type != Orvane::model::Filter::descriptor());
            }
        }
    }
}

TEST(TagJsonReadTest, BytesAreNotKeptWhereTheyWouldNotPrintAsTheMessage) {
    // Read through reflection, into a message that holds something.
    WithWireForm<Identification> message;
    // Puts something in the message before the read, so the new data has to join what is there.
    // Bytes of the new text alone would lack the code.
    message.mutable_message().set_code("A");
    // Shared by the three reads below, so the single check for a failure at the end covers them
    // all.
    json::Reader reader(json::UnknownKeys::refuse);
    read_tag_json(reader, json::parse_text(R"({"data":"AAEC"})").value, message);
    EXPECT_EQ(message.wire_form(), nullptr);
    EXPECT_EQ(message.message().code(), "A");
    EXPECT_EQ(message.message().data(), std::string("\x00\x01\x02", 3));

    // A map's key given twice: the map keeps the last entry, the bytes both.
    WithWireForm<Identification> mapped;
    read_tag_json(reader, json::parse_text(R"({"custom_string":{"a":"1","b":"2","a":"3"}})").value, mapped);
    EXPECT_EQ(mapped.wire_form(), nullptr);
    EXPECT_EQ(mapped.message().custom_string().at("a"), "3");

    // A member given twice, here below the top: it is read over what the
    // first left, and what follows it in that object too.
    WithWireForm<Identification> twice;
    read_tag_json(reader,
                  json::parse_text(R"({"code":"A","credentials":{"tags":[{"number":"1"},{"name":"n"}],)"
                                   R"("tags":[{"type":4096}],"passwords":[{}]},"data":"AQ=="})")
                      .value,
                  twice);
    EXPECT_EQ(twice.wire_form(), nullptr);
    // The second "tags" array sets the type on element 0, which keeps its number "1", and cuts the
    // element named "n". Bytes holding both arrays would print three tags instead of one.
    EXPECT_EQ(twice.message().ShortDebugString(),
              R"(code: "A" credentials { tags { type: TAG_TYPE_PIN number: "1" } passwords { } } data: "\001")");
    EXPECT_FALSE(reader.failure());
}

// ---- The back-office filter's identifier shortcut

Orvane::model::Filter filter(std::string property, std::string value, std::string type = "") {
    // An empty argument leaves its field at the default, so a filter made with empty strings is
    // written without those members.
    Orvane::model::Filter f;
    f.set_property(std::move(property));
    f.set_value(std::move(value));
    f.set_type(std::move(type));
    return f;
}

TEST(FilterReadTest, IdentifierShortcut) {
    // Unlike the cases above, these choose the filter that is read into, since members not given
    // keep their old values.
    struct Case {
        Orvane::model::Filter start;
        std::string text;
        std::string written;
    };
    // A non-zero "idValue" becomes the value as decimal text and forces "=" and "AND". This
    // happens after the whole object is read: in the fifth case "operator" and "condition" come
    // later in the text and still lose. Zero has no effect, and of two "idValue" members the last
    // counts, so 1 then 0 gives "{}". "#id#" is emptied only in exactly that spelling.
    const Case cases[] = {
        {{},
         R"({"property":"device_id","idValue":42})",
         R"({"property":"device_id","value":"42","operator":"=","condition":"AND"})"},
        {{}, R"({"idValue":42})", R"({"value":"42","operator":"=","condition":"AND"})"},
        {{}, R"({"value":"#id#"})", "{}"},
        {{}, R"({"value":"#ID#"})", R"({"value":"#ID#"})"},
        {{},
         R"({"value":"#id#","idValue":7,"operator":"like","condition":"OR"})",
         R"({"value":"7","operator":"=","condition":"AND"})"},
        {{}, R"({"value":"x","idValue":0,"operator":"like"})", R"({"value":"x","operator":"like"})"},
        {{}, R"({"idValue":-3})", R"({"value":"-3","operator":"=","condition":"AND"})"},
        {{},
         R"({"idValue":-9223372036854775808})",
         R"({"value":"-9223372036854775808","operator":"=","condition":"AND"})"},
        {{}, R"({"VALUE":"a","IdValue":5})", R"({"value":"5","operator":"=","condition":"AND"})"},
        {{}, R"({"idValue":1,"idValue":0})", "{}"},
        // Other members are skipped even by a strict reader.
        {{}, R"({"value":"a","extra":1,"id_value":{}})", R"({"value":"a"})"},
        // Members left out or null keep what the filter had; "#id#" is emptied even then.
        {filter("", "#id#"), R"({"property":"p"})", R"({"property":"p"})"},
        {filter("", "#id#"), "null", "{}"},
        {filter("p", "v", "t"), R"({"value":null,"type":"u"})", R"({"property":"p","value":"v","type":"u"})"},
    };
    for (const Case& c : cases) {
        const Read<Orvane::model::Filter> got = read(c.text, c.start);
        EXPECT_FALSE(got.failure) << c.text << ": " << got.failure->message();
        EXPECT_EQ(write(got.message), c.written) << c.text;
    }
}

TEST(FilterReadTest, AFaultLeavesTheFilterAsItWas) {
    // "idValue" has to be written as a whole number: 1e2 is refused although it equals 100, and
    // 9223372036854775808 is one above the largest int64.
    const Fault cases[] = {
        {R"({"idValue":"42"})", K::wrong_type, "idValue", 15, ""},
        {R"({"idValue":4.5})", K::wrong_type, "idValue", 14, ""},
        {R"({"idValue":1e2})", K::wrong_type, "idValue", 14, ""},
        {R"({"idValue":9223372036854775808})", K::wrong_type, "idValue", 30, ""},
        {R"({"idValue":true})", K::wrong_type, "idValue", 15, ""},
        {R"({"idValue":[]})", K::wrong_type, "idValue", 12, ""},
        {R"({"idValue":{}})", K::wrong_type, "idValue", 12, ""},
        // Members read before the fault are dropped too; the first fault is reported.
        {R"({"property":"q","value":1,"idValue":"x"})", K::wrong_type, "value", 25, ""},
        {R"("x")", K::wrong_type, "", 3, ""},
        {"5", K::wrong_type, "", 1, ""},
        {"[]", K::wrong_type, "", 1, ""},
        {R"({"value":)", K::early_end, "", 0, ""},
    };
    for (const Fault& c : cases) {
        SCOPED_TRACE(c.text);
        const Read<Orvane::model::Filter> got = read(c.text, filter("p", "v"));
        ASSERT_TRUE(got.failure);
        EXPECT_EQ(got.failure->kind, c.kind);
        EXPECT_EQ(got.failure->path, c.path);
        EXPECT_EQ(got.failure->position, c.position);
        // Checked for every fault, including the one that comes after "property" was read as "q".
        // Unlike other messages, a filter takes over its new values only if the whole read
        // succeeds.
        EXPECT_EQ(write(got.message), R"({"property":"p","value":"v"})");
    }
}

TEST(FilterReadTest, QueryFiltersGoThroughTheShortcut) {
    const auto got = read<Orvane::model::Query>(
        R"({"filters":[{"value":"a","extra":1},null,{"value":"#id#","property":"p"},{"idValue":9}],"page":2})");
    ASSERT_FALSE(got.failure) << got.failure->message();
    // One filter for each element: the unknown "extra" is skipped although this read is strict,
    // null gives an empty filter, "#id#" is removed and leaves the property, and 9 goes through
    // the shortcut.
    EXPECT_EQ(write(got.message), R"({"page":2,"filters":[{"value":"a"},{},{"property":"p"},)"
                                  R"({"value":"9","operator":"=","condition":"AND"}]})");
    EXPECT_EQ(got.message.limit(), 0u);  // the API description's default is not applied

    // A list given again reads into the filters already there.
    const auto again =
        read<Orvane::model::Query>(R"({"filters":[{"idValue":9}],"filters":[{"property":"q","condition":"OR"}]})");
    ASSERT_FALSE(again.failure);
    // The first array leaves value "9", "=" and "AND". The second has no "idValue", so the
    // shortcut does not run again and its "OR" stands.
    EXPECT_EQ(write(again.message), R"({"filters":[{"property":"q","value":"9","operator":"=","condition":"OR"}]})");
}

TEST(FilterReadTest, AFilterFaultEndsTheEnclosingReadAtOnce) {
    // The filter's fault wins over the earlier one, and "page" after it is not read.
    const auto got = read<Orvane::model::Query>(R"({"limit":"x","filters":[{"idValue":"1"}],"page":5})");
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->kind, K::wrong_type);
    EXPECT_EQ(got.failure->path, "filters.idValue");
    // The position of the filter's own fault, just past "1" at offsets 35 to 37. The earlier fault
    // at "limit" would have given 12.
    EXPECT_EQ(got.failure->position, 38u);
    EXPECT_EQ(got.message.page(), 0u);

    // An element that is no object at all is also a fault of the filter, so it ends the read as
    // well, with the path stopping at the list's key.
    const auto not_object = read<Orvane::model::Query>(R"({"filters":["x"],"page":5})");
    ASSERT_TRUE(not_object.failure);
    EXPECT_EQ(not_object.failure->path, "filters");
    EXPECT_EQ(not_object.message.page(), 0u);

    // An ordinary fault before a good filter stays the result, and reading goes on.
    const auto ordinary = read<Orvane::model::Query>(R"({"limit":"x","filters":[{"value":"a"}],"page":5})");
    ASSERT_TRUE(ordinary.failure);
    EXPECT_EQ(ordinary.failure->path, "limit");
    // Page 5 was read although "limit" had failed before it, which is what sets an ordinary fault
    // apart from one in a filter.
    EXPECT_EQ(ordinary.message.page(), 5u);

    // Text is refused for "export", and the fault is reported under that key.
    EXPECT_EQ(read<Orvane::model::Query>(R"({"export":"PDF"})").failure->path, "export");
}

}  // namespace
}  // namespace nodra::schema
