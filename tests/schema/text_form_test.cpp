/*
 * Checks the one-line text that text_form makes of a protobuf message, and the names and numbers
 * that the enumeration functions give. The first message tests compare with strings written out by
 * hand, among them the ones where a password or PIN must read as "***". The later ones compare
 * with reference_text, which runs protobuf's own printer over the same message. That printer masks
 * nothing, so a message sent through both must hold no password and no PIN tag; Filler keeps to
 * this when it fills a message through reflection. Each test builds its own messages and shares no
 * state with the others, so they can run in any order.
 */
#include "schema/text_form.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "Tamsel/model/controller.pb.h"
#include "Tamsel/model/endpoint.pb.h"
#include "Tamsel/model/fingerprint.pb.h"
#include "Tamsel/model/identification.pb.h"
#include "Tamsel/model/scanning.pb.h"
#include "Tamsel/model/user.pb.h"
#include "schema/enumeration.h"
#include "every_message_type.h"
#include "placements.h"

namespace nodra::schema {
namespace {

namespace model = Tamsel::model;

TEST(EnumText, ListedNumbersGiveTheirNameOthersTheirDigits) {
    // The type is held as a descriptor, so one table can cover several enumerations through the
    // overload that takes a plain number.
    struct Case {
        const google::protobuf::EnumDescriptor* type;
        int32_t number;
        std::string text;
    };
    // The numbers cover a gap inside a list (2 lies between the listed 1 and 3 of TagStatus), a
    // number below zero, and INT32_MIN, whose digits can't be made by negating it first because
    // +2147483648 does not fit in an int32_t.
    const Case cases[] = {
        {model::TagStatus_descriptor(), 3, "TAG_STATUS_FORBIDDEN"},
        {model::TagStatus_descriptor(), 2, "2"},
        {model::TagStatus_descriptor(), -1, "-1"},
        {model::TagStatus_descriptor(), INT32_MIN, "-2147483648"},
        {model::TagType_descriptor(), 8208, "TAG_TYPE_CARD_MIFARE"},
        {model::Algorithm_descriptor(), 160, "ALGORITHM_NEUROTEC"},
        {model::Finger_descriptor(), 11, "11"},
        {model::InternetProtocol_descriptor(), 1, "INTERNET_PROTOCOL_IPv4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(enum_text(*c.type, c.number), c.text) << c.type->full_name() << " " << c.number;
    }
    // The overload for a generated enumeration type gets no descriptor from the caller. It must
    // still fall back to digits, as the cast to the unlisted 2 on the next line shows.
    EXPECT_EQ(enum_text(model::FINGER_UNKNOWN), "FINGER_UNKNOWN");
    EXPECT_EQ(enum_text(static_cast<model::TagStatus>(2)), "2");
}

TEST(EnumTables, HoldExactlyTheListedValues) {
    // Whole maps are compared, so an extra entry fails as surely as a missing one. The gap at 2 is
    // part of the check, and a value added to TagStatus in the schema has to be added here too.
    const std::map<int32_t, std::string> names = {{0, "TAG_STATUS_INVALID"},   {1, "TAG_STATUS_VALID"},
                                                  {3, "TAG_STATUS_FORBIDDEN"}, {4, "TAG_STATUS_LOST"},
                                                  {5, "TAG_STATUS_STOLEN"},    {6, "TAG_STATUS_DESTROYED"}};
    EXPECT_EQ(enum_names(*model::TagStatus_descriptor()), names);
    std::map<std::string, int32_t> numbers;
    // Turning the table round works because no two numbers here share a name; emplace would
    // silently drop the second of such a pair and the expected map would come out short.
    for (const auto& [number, name] : names) numbers.emplace(name, number);
    EXPECT_EQ(enum_numbers(*model::TagStatus_descriptor()), numbers);
}

// Leaves the status unset, so the expected texts of tags made here have no status unless a test
// sets one itself.
model::Tag tag(model::TagType type, const std::string& number) {
    model::Tag tag;
    tag.set_type(type);
    tag.set_number(number);
    return tag;
}

model::Password password(const std::string& username, const std::string& secret) {
    model::Password password;
    password.set_username(username);
    password.set_password(secret);
    return password;
}

TEST(TextForm, AbsentMessageIsNilAndEmptyMessageIsEmpty) {
    // A null pointer and a message with nothing set must stay distinguishable: the first gives
    // "<nil>", the second an empty string.
    EXPECT_EQ(text_form(nullptr), "<nil>");
    model::Identification empty;
    EXPECT_EQ(text_form(&empty), "");
    model::Identification with_empty_credentials;
    // Calling the mutable accessor is enough to mark the submessage as present, even though
    // nothing is written into it. That is why braces appear here but not for the empty message
    // above.
    with_empty_credentials.mutable_credentials();
    EXPECT_EQ(text_form(&with_empty_credentials), "credentials { }");
}

TEST(TextForm, RendersSetFieldsOnOneLine) {
    struct Case {
        std::string what;
        // Message is abstract, so each case makes its own generated type and hands it over as an
        // owned base pointer. The message is built when the loop reaches the case, not when the
        // table is set up.
        std::function<std::unique_ptr<google::protobuf::Message>()> make;
        std::string text;
    };
    const Case cases[] = {
        {"nested and repeated messages, unlisted enumeration number",
         [] {
             auto identification = std::make_unique<model::Identification>();
             identification->set_code("A1");
             *identification->mutable_credentials()->add_tags() = tag(model::TAG_TYPE_CARD, "0012");
             // Generated enumerations of an open type can hold numbers that have no name, so the
             // cast stores 2 and the text must show the digit in place of a name.
             identification->mutable_credentials()->mutable_tags(0)->set_status(static_cast<model::TagStatus>(2));
             identification->mutable_credentials()->add_tags()->set_type(model::TAG_TYPE_PLATE);
             return identification;
         },
         "code: \"A1\" credentials { tags { type: TAG_TYPE_CARD number: \"0012\" status: 2 } "
         "tags { type: TAG_TYPE_PLATE } }"},
        {"declaration order, not number order",
         [] {
             auto request = std::make_unique<model::AccessRequest>();
             // The fields are set in the reverse of the expected order, so text that followed the
             // order of the calls would fail as well.
             request->mutable_timestamp()->set_seconds(5);
             request->set_in_out(model::INOUT_IN);
             request->set_serial_number("S1");
             return request;
         },
         "serial_number: \"S1\" in_out: INOUT_IN timestamp { seconds: 5 }"},
        {"maps in key order",
         [] {
             auto identification = std::make_unique<model::Identification>();
             // A protobuf map promises no order of iteration, so the text has to sort the entries.
             // Inserting c, b, a and then z, y makes sure that insertion order does not pass for
             // key order.
             for (const char* key : {"c", "b", "a"}) (*identification->mutable_biographic_string())[key] = key;
             (*identification->mutable_custom_integer())["z"] = 1;
             (*identification->mutable_custom_integer())["y"] = 2;
             return identification;
         },
         "biographic_string { key: \"a\" value: \"a\" } biographic_string { key: \"b\" value: \"b\" } "
         "biographic_string { key: \"c\" value: \"c\" } custom_integer { key: \"y\" value: 2 } "
         "custom_integer { key: \"z\" value: 1 }"},
        {"escapes keep it on one line",
         [] {
             auto identification = std::make_unique<model::Identification>();
             // The line break and the quotes must come out as backslash escapes, while the two
             // bytes c3 ab, one valid UTF-8 character, must pass through unchanged.
             identification->set_code("line\nnext \"Zo\xc3\xab\"");
             // The length 2 is needed because a string made from the literal alone would end at
             // its first zero byte and be empty. In the text the two bytes become the octal
             // escapes \000 and \001.
             identification->set_data(std::string("\x00\x01", 2));
             return identification;
         },
         "code: \"line\\nnext \\\"Zo\xc3\xab\\\"\" data: \"\\000\\001\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto message = c.make();
        EXPECT_EQ(text_form(message.get()), c.text);
    }
}

TEST(TextForm, MasksPasswordsAndPinsInsideAnIdentificationAndLeavesItUnchanged) {
    model::Identification identification;
    identification.set_code("A1");
    // The card tag sits beside the PIN tag to show that masking depends on the type of the tag:
    // the same number field is hidden in one and printed in full in the other.
    auto& credentials = *identification.mutable_credentials();
    *credentials.add_tags() = tag(model::TAG_TYPE_PIN, "4711");
    *credentials.add_tags() = tag(model::TAG_TYPE_CARD, "0012345678");
    *credentials.add_passwords() = password("alice", "correct horse");
    // Taken before the call so that masking done in place would show up as changed bytes
    // afterwards. The message holds no map, whose entries could otherwise be serialised in a
    // varying order.
    const std::string before = identification.SerializeAsString();

    const std::string text = text_form(&identification);
    // These two searches come before the full comparison so that a leaked secret is reported as
    // such, and not just as some difference in the text.
    EXPECT_EQ(text.find("4711"), std::string::npos) << text;
    EXPECT_EQ(text.find("correct horse"), std::string::npos) << text;
    EXPECT_EQ(text,
              "code: \"A1\" credentials { tags { type: TAG_TYPE_PIN number: \"***\" } "
              "tags { type: TAG_TYPE_CARD number: \"0012345678\" } "
              "passwords { username: \"alice\" password: \"***\" } }");
    EXPECT_EQ(identification.SerializeAsString(), before);
}

TEST(TextForm, MasksSecretsAtAnyDepthWithoutTellingTheirLength) {
    struct Case {
        std::string what;
        // Takes the secret as a parameter so that one case can give two messages that differ in
        // nothing else.
        std::function<std::unique_ptr<google::protobuf::Message>(const std::string& secret)> make;
    };
    const Case cases[] = {
        {"password alone",
         [](const std::string& secret) { return std::make_unique<model::Password>(password("", secret)); }},
        {"PIN tag alone",
         [](const std::string& secret) { return std::make_unique<model::Tag>(tag(model::TAG_TYPE_PIN, secret)); }},
        {"user's credentials",
         [](const std::string& secret) {
             auto user = std::make_unique<model::User>();
             *user->mutable_credentials()->add_passwords() = password("bob", secret);
             return user;
         }},
        {"scanning result inside a scanning",
         [](const std::string& secret) {
             auto scanning = std::make_unique<model::Scanning>();
             *scanning->mutable_result()->mutable_credentials()->add_tags() = tag(model::TAG_TYPE_PIN, secret);
             return scanning;
         }},
        {"access request's identification",
         [](const std::string& secret) {
             auto request = std::make_unique<model::AccessRequest>();
             *request->mutable_identification()->mutable_credentials()->add_passwords() = password("carol", secret);
             return request;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One character against 26. If the mask had a star for each character, or if any part of
        // the secret came through, the two texts would differ in the last check of the loop.
        auto short_secret = c.make("9");
        auto long_secret = c.make("a-much-longer-secret-value");
        const std::string text = text_form(long_secret.get());
        EXPECT_EQ(text.find("a-much-longer-secret-value"), std::string::npos) << text;
        // Without this check, text that left the secret field out altogether would also pass.
        EXPECT_NE(text.find("\"***\""), std::string::npos) << text;
        EXPECT_EQ(text_form(short_secret.get()), text);
    }
}

// Fills every field of `m` through reflection with values that are hard to
// print: extremes, -0, infinities, NaN, unlisted enumeration numbers, escapes
// and bytes that are not UTF-8; lists get two elements, maps three entries out
// of key order, messages nested two levels deep. Secrets stay unset: their
// masking is tested above.
class Filler {
public:
    // Walks the fields in declaration order and sets each one that isn't skipped, going back into
    // itself through set() for submessages. The depth is 0 for the outermost message and grows by
    // one for each level.
    void fill(google::protobuf::Message& m, int depth) {
        using google::protobuf::FieldDescriptor;
        const auto& type = *m.GetDescriptor();
        const auto& r = *m.GetReflection();
        for (int i = 0; i < type.field_count(); ++i) {
            const FieldDescriptor* f = type.field(i);
            // Left unset because text_form would print "***" where the runtime's printer shows the
            // value, and the two texts could not match.
            if (type.full_name() == "Tamsel.model.Password" && f->name() == "password") continue;
            // Ends the recursion, also for types that contain themselves. Messages at depth 0 and
            // 1 get their submessages; one at depth 2 gets its other fields and its maps. Map
            // entries made there are filled at depth 3, where a message value is skipped by this
            // same line.
            if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_map() && depth >= 2) continue;
            // Setting a second member of a oneof would clear the first, so the first member that
            // gets set is kept. Asking for the real oneof leaves out the artificial ones that
            // protobuf makes for proto3 optional fields.
            if (f->real_containing_oneof() && r.HasOneof(m, f->real_containing_oneof())) continue;
            const int count = f->is_map() ? 3 : f->is_repeated() ? 2 : 1;
            for (int j = 0; j < count; ++j) set(m, f, depth, count - j);
        }
    }

private:
    // Map keys count down, so that entries are made out of order.
    static bool is_map_key(const google::protobuf::FieldDescriptor* f) { return f->containing_type()->map_key() == f; }

    void set(google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f, int depth, int key) {
        using google::protobuf::FieldDescriptor;
        const auto& r = *m.GetReflection();
        const bool rep = f->is_repeated();
        // Each call takes the next number, for submessages too, and the remainder picks a value
        // from the table of the field's type. A repeated int32 that starts at n = 0 gets v[0] = -1
        // and then v[1], the smallest int32.
        const size_t n = next_++;
        switch (f->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32: {
                const int32_t v[] = {-1, std::numeric_limits<int32_t>::min(), key};
                rep ? r.AddInt32(&m, f, v[n % 3]) : r.SetInt32(&m, f, is_map_key(f) ? key : v[n % 3]);
                break;
            }
            case FieldDescriptor::CPPTYPE_INT64: {
                const int64_t v[] = {std::numeric_limits<int64_t>::min(), 42};
                rep ? r.AddInt64(&m, f, v[n % 2]) : r.SetInt64(&m, f, v[n % 2]);
                break;
            }
            case FieldDescriptor::CPPTYPE_UINT32: {
                const uint32_t v[] = {std::numeric_limits<uint32_t>::max(), 3};
                rep ? r.AddUInt32(&m, f, v[n % 2]) : r.SetUInt32(&m, f, v[n % 2]);
                break;
            }
            case FieldDescriptor::CPPTYPE_UINT64: rep ? r.AddUInt64(&m, f, ~0ULL) : r.SetUInt64(&m, f, ~0ULL); break;
            case FieldDescriptor::CPPTYPE_FLOAT: {
                // The table mixes values whose digits are easy to get wrong: negative zero keeps
                // its sign, 0.1f has no exact binary form, and the last is the largest finite
                // float.
                const float v[] = {-0.0f, 0.1f, INFINITY, NAN, 1e-7f, 3.4028235e38f};
                rep ? r.AddFloat(&m, f, v[n % 6]) : r.SetFloat(&m, f, v[n % 6]);
                break;
            }
            case FieldDescriptor::CPPTYPE_DOUBLE: {
                // 5e-324 is read as the smallest positive double, a subnormal, and 1e21 is large
                // enough to bring up the question of exponent notation.
                const double v[] = {0.1, -INFINITY, NAN, 1e21, 5e-324, -0.0};
                rep ? r.AddDouble(&m, f, v[n % 6]) : r.SetDouble(&m, f, v[n % 6]);
                break;
            }
            case FieldDescriptor::CPPTYPE_BOOL: rep ? r.AddBool(&m, f, true) : r.SetBool(&m, f, true); break;
            case FieldDescriptor::CPPTYPE_ENUM: {
                // A listed value other than a PIN type, an unlisted one, a negative one.
                const int listed = f->enum_type()->value(f->enum_type()->value_count() - 1)->number();
                // If the last listed value is the PIN type, 0 takes its place, since a tag of that
                // type would be masked and would no longer match the reference.
                const int v[] = {listed == model::TAG_TYPE_PIN ? 0 : listed, 12345, -7};
                // The setters that take a plain number are used because 12345 and -7 may have no
                // value descriptor to pass.
                rep ? r.AddEnumValue(&m, f, v[n % 3]) : r.SetEnumValue(&m, f, v[n % 3]);
                break;
            }
            case FieldDescriptor::CPPTYPE_STRING: {
                const std::string text[] = {"plain", "Zo\xc3\xab \"q\" \\ \n\t\x01 <'>", "\xff\xfe not UTF-8",
                                            "sixteen bytes and more, then DEL \x7f"};
                const std::string bytes[] = {std::string("\x00\x01\xff\x7f", 4), "abc'\"\xc3\xab"};
                // Text fields also get the entry that isn't valid UTF-8, which protobuf allows in
                // memory but complains about when it serialises. Bytes fields get their own
                // values, one of them starting with a zero byte and so built with an explicit
                // length.
                std::string v = f->type() == FieldDescriptor::TYPE_BYTES ? bytes[n % 2] : text[n % 4];
                if (is_map_key(f)) v = std::string(1, static_cast<char>('a' + key));
                rep ? r.AddString(&m, f, v) : r.SetString(&m, f, v);
                break;
            }
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // AddMessage and MutableMessage return pointers that stay owned by m, so the new
                // submessage is filled in place and nothing has to be freed or copied back.
                fill(rep ? *r.AddMessage(&m, f) : *r.MutableMessage(&m, f), depth + 1);
                break;
        }
    }

    // Starts at zero in each Filler. The test makes a new one for each message type, so a type
    // gets the same values in every run, whichever types came before it.
    size_t next_ = 0;
};

// The runtime's own printer, set up the way the text form is defined.
std::string reference_text(const google::protobuf::Message& m) {
    google::protobuf::TextFormat::Printer p;
    // In this mode the printer ends each field with a space, including the last one; the single
    // trailing space is taken off below.
    p.SetSingleLineMode(true);
    // Prints fields in the order of their declaration and not by field number, the order that the
    // hand-written cases above expect as well.
    p.SetPrintMessageFieldsInIndexOrder(true);
    p.SetUseUtf8StringEscaping(true);
    std::string text;
    p.PrintToString(m, &text);
    // An empty message prints nothing, and back() on an empty string is undefined, hence the check
    // before it.
    if (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

TEST(TextForm, MatchesTheRuntimePrinterForEveryMessageTypeFilled) {
    // The factory owns the prototypes and the type data behind the messages made from it, so it is
    // declared first and outlives each of them.
    google::protobuf::DynamicMessageFactory factory;
    // The text form serialises the message, and the runtime complains on
    // standard error about each text field that is not UTF-8.
    google::protobuf::LogSilencer quiet;
    const auto types = every_message_type();
    for (const auto* type : types) {
        // Stops the test at a null descriptor, before the factory and the type's name are used.
        ASSERT_NE(type, nullptr);
        std::unique_ptr<google::protobuf::Message> m(factory.GetPrototype(type)->New());
        Filler().fill(*m, 0);
        if (type->full_name() == "Tamsel.model.Tag") m->GetReflection()->SetEnumValue(m.get(), type->FindFieldByName("type"), 1);
        // Comparing texts and not messages also works for the NaN values that Filler sets, which
        // would compare unequal to themselves.
        EXPECT_EQ(text_form(m.get()), reference_text(*m)) << type->full_name();
    }
    EXPECT_GT(types.size(), 50u);  // both schemas were walked
}

// Each byte the runtime's printer escapes in a text, alone anywhere in texts
// long enough for the scan's tests of many bytes at once, and bytes near them
// that it passes as they are.
TEST(TextForm, EscapesTextsAsTheRuntimePrinterWithTheByteAtEveryOffset) {
    std::string bytes = "\"'\\\x7f\x80\xff&<?";
    // Adds the 32 control characters from 0x00 to 0x1f. push_back keeps the zero byte, which
    // inside the literal above would have ended the string.
    for (int byte = 0; byte < 0x20; ++byte) bytes.push_back(static_cast<char>(byte));
    google::protobuf::LogSilencer quiet;  // about texts that are not UTF-8
    for (const char byte : bytes) {
        // The view points at the loop's own copy of the byte, which lives until the inner loop is
        // done.
        for (const auto& placement : testing::placements(std::string_view(&byte, 1))) {
            model::Identification identification;
            identification.set_code(placement.text);
            EXPECT_EQ(text_form(&identification), reference_text(identification))
                << "byte " << int(static_cast<unsigned char>(byte)) << " at " << placement.at;
        }
    }
}

// The schemas key their maps by text only; the entries of a map with keys of
// any other type go by the keys' values, negative numbers first, as the
// runtime's printer puts them.
TEST(TextForm, MapEntriesInKeyOrderForEveryKeyType) {
    using google::protobuf::FieldDescriptorProto;
    google::protobuf::FileDescriptorProto file;
    file.set_name("map_keys.proto");
    file.set_syntax("proto3");
    auto* keys = file.add_message_type();
    keys->set_name("Keys");
    const FieldDescriptorProto::Type key_types[] = {
        FieldDescriptorProto::TYPE_INT32,   FieldDescriptorProto::TYPE_SINT32,  FieldDescriptorProto::TYPE_SFIXED32,
        FieldDescriptorProto::TYPE_INT64,   FieldDescriptorProto::TYPE_SINT64,  FieldDescriptorProto::TYPE_SFIXED64,
        FieldDescriptorProto::TYPE_UINT32,  FieldDescriptorProto::TYPE_FIXED32, FieldDescriptorProto::TYPE_UINT64,
        FieldDescriptorProto::TYPE_FIXED64, FieldDescriptorProto::TYPE_BOOL,    FieldDescriptorProto::TYPE_STRING,
    };
    int number = 0;
    for (const auto key_type : key_types) {
        // Counted up before use, so that fields are numbered from 1, since 0 is not a valid field
        // number. The same number goes into the entry's name.
        ++number;
        auto* entry = keys->add_nested_type();
        // protobuf accepts a map entry type only if its name is the field's name in camel case
        // followed by "Entry", so field map1 needs Map1Entry. Change one name and the other has to
        // follow, or BuildFile fails.
        entry->set_name("Map" + std::to_string(number) + "Entry");
        entry->mutable_options()->set_map_entry(true);
        for (const auto& [name, type] : {std::pair{"key", key_type}, std::pair{"value", FieldDescriptorProto::TYPE_INT32}}) {
            auto* f = entry->add_field();
            f->set_name(name);
            // The field has already been added at this point, so the size gives 1 for the key and
            // 2 for the value, the numbers that a map entry must use.
            f->set_number(entry->field_size());
            f->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
            f->set_type(type);
        }
        auto* map = keys->add_field();
        map->set_name("map" + std::to_string(number));
        map->set_number(number);
        map->set_label(FieldDescriptorProto::LABEL_REPEATED);
        map->set_type(FieldDescriptorProto::TYPE_MESSAGE);
        // The leading dot makes the name fully qualified. The file has no package, so the first
        // entry is .Keys.Map1Entry.
        map->set_type_name(".Keys." + entry->name());
    }
    // Declared before the factory and the message, and so destroyed after them; both refer to
    // descriptors that the pool owns.
    google::protobuf::DescriptorPool pool;
    const auto* file_type = pool.BuildFile(file);
    ASSERT_NE(file_type, nullptr);
    google::protobuf::DynamicMessageFactory factory;
    std::unique_ptr<google::protobuf::Message> m(factory.GetPrototype(file_type->message_type(0))->New());
    const auto& r = *m->GetReflection();
    for (int i = 0; i < m->GetDescriptor()->field_count(); ++i) {
        const auto* map = m->GetDescriptor()->field(i);
        const auto* key = map->message_type()->map_key();
        // Out of key order, signed numbers on both sides of zero.
        for (const int64_t k : {7, -3, 0, 120, -200, 1}) {
            // A bool has two possible keys. 7 stands for true and 0 for false; the other numbers
            // would add the same keys again.
            if (key->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_BOOL && k != 7 && k != 0) continue;
            // Through reflection a map can be handled as a repeated field of entries, so entries
            // are added one by one in the order of the list above.
            google::protobuf::Message* entry = r.AddMessage(m.get(), map);
            const auto& er = *entry->GetReflection();
            switch (key->cpp_type()) {
                case google::protobuf::FieldDescriptor::CPPTYPE_INT32: er.SetInt32(entry, key, static_cast<int32_t>(k)); break;
                case google::protobuf::FieldDescriptor::CPPTYPE_INT64: er.SetInt64(entry, key, k); break;
                // The cast wraps negative numbers round: -200 becomes 4294967096 and -3 becomes
                // 4294967293. With unsigned keys these two therefore belong after 120, not before
                // 0.
                case google::protobuf::FieldDescriptor::CPPTYPE_UINT32: er.SetUInt32(entry, key, static_cast<uint32_t>(k)); break;
                case google::protobuf::FieldDescriptor::CPPTYPE_UINT64: er.SetUInt64(entry, key, static_cast<uint64_t>(k)); break;
                case google::protobuf::FieldDescriptor::CPPTYPE_BOOL: er.SetBool(entry, key, k > 0); break;
                // Text keys are ordered by their characters, so here "120" comes before "7",
                // unlike with the number types.
                default: er.SetString(entry, key, std::to_string(k)); break;
            }
            // The value repeats the number the key was made from, so a key paired with the wrong
            // value would show in the text.
            er.SetInt32(entry, map->message_type()->map_value(), static_cast<int32_t>(k));
        }
    }
    EXPECT_EQ(text_form(m.get()), reference_text(*m));
    // Pins the order of the first map, keyed by int32, without relying on the reference printer.
    EXPECT_NE(text_form(m.get()).find("map1 { key: -200 value: -200 } map1 { key: -3 value: -3 }"), std::string::npos)
        << text_form(m.get());
}

TEST(TextForm, WritesUnknownDataAfterTheFieldsAsTheRuntimeDoes) {
    const auto add_unknown = [](google::protobuf::Message& m) {
        auto* unknown = m.GetReflection()->MutableUnknownFields(&m);
        unknown->AddVarint(99, 5);
        unknown->AddFixed32(100, 0xbeef);
        unknown->AddFixed64(101, 1);
        // Meant to fail as a message: its first byte, "n", is 0x6e, which would be field 13 with
        // wire type 6, and no such wire type exists. It has to be printed as an escaped string.
        unknown->AddLengthDelimited(102, "not a message \x01");
        // 0x08 is the tag of field 1 with wire type 0, and 0x01 is its value, so these two bytes
        // parse as a message with 1: 1.
        unknown->AddLengthDelimited(103, std::string("\x08\x01", 2));  // reads as a message
        unknown->AddLengthDelimited(1, "a known number with another wire type");
    };
    struct Case {
        std::string what;
        std::function<std::unique_ptr<google::protobuf::Message>()> make;
    };
    const Case cases[] = {
        {"at the top",
         [&] {
             auto m = std::make_unique<model::Identification>();
             m->set_code("A1");
             add_unknown(*m);
             return m;
         }},
        {"inside a list element, with fields after it",
         [&] {
             auto m = std::make_unique<model::Identification>();
             auto* tags = m->mutable_credentials()->mutable_tags();
             *tags->Add() = tag(model::TAG_TYPE_CARD, "0012");
             // The unknown data goes into the first tag, with a second tag and a thumbnail set
             // after it. This shows that it is written inside its own element and not held back to
             // the end of the text.
             add_unknown(*tags->Mutable(0));
             *tags->Add() = tag(model::TAG_TYPE_PLATE, "AB-123");
             m->set_thumbnail("t");
             return m;
         }},
        {"only unknown data",
         [&] {
             auto m = std::make_unique<model::Tag>();
             add_unknown(*m);
             return m;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = c.make();
        EXPECT_EQ(text_form(m.get()), reference_text(*m));
        // Makes sure that unknown data is really printed; if both printers left it out, the
        // comparison above would still pass.
        EXPECT_NE(text_form(m.get()).find("99: 5"), std::string::npos) << text_form(m.get());
    }
}

}  // namespace
}  // namespace nodra::schema
