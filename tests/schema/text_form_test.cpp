#include "schema/text_form.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Tamsel/model/controller.pb.h"
#include "Tamsel/model/endpoint.pb.h"
#include "Tamsel/model/fingerprint.pb.h"
#include "Tamsel/model/identification.pb.h"
#include "Tamsel/model/scanning.pb.h"
#include "Tamsel/model/user.pb.h"
#include "schema/enumeration.h"

namespace nodra::schema {
namespace {

namespace model = Tamsel::model;

TEST(EnumText, ListedNumbersGiveTheirNameOthersTheirDigits) {
    struct Case {
        const google::protobuf::EnumDescriptor* type;
        int32_t number;
        std::string text;
    };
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
    EXPECT_EQ(enum_text(model::FINGER_UNKNOWN), "FINGER_UNKNOWN");
    EXPECT_EQ(enum_text(static_cast<model::TagStatus>(2)), "2");
}

TEST(EnumTables, HoldExactlyTheListedValues) {
    const std::map<int32_t, std::string> names = {{0, "TAG_STATUS_INVALID"},   {1, "TAG_STATUS_VALID"},
                                                  {3, "TAG_STATUS_FORBIDDEN"}, {4, "TAG_STATUS_LOST"},
                                                  {5, "TAG_STATUS_STOLEN"},    {6, "TAG_STATUS_DESTROYED"}};
    EXPECT_EQ(enum_names(*model::TagStatus_descriptor()), names);
    std::map<std::string, int32_t> numbers;
    for (const auto& [number, name] : names) numbers.emplace(name, number);
    EXPECT_EQ(enum_numbers(*model::TagStatus_descriptor()), numbers);
}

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
    EXPECT_EQ(text_form(nullptr), "<nil>");
    model::Identification empty;
    EXPECT_EQ(text_form(&empty), "");
    model::Identification with_empty_credentials;
    with_empty_credentials.mutable_credentials();
    EXPECT_EQ(text_form(&with_empty_credentials), "credentials { }");
}

TEST(TextForm, RendersSetFieldsOnOneLine) {
    struct Case {
        std::string what;
        std::function<std::unique_ptr<google::protobuf::Message>()> make;
        std::string text;
    };
    const Case cases[] = {
        {"nested and repeated messages, unlisted enumeration number",
         [] {
             auto identification = std::make_unique<model::Identification>();
             identification->set_code("A1");
             *identification->mutable_credentials()->add_tags() = tag(model::TAG_TYPE_CARD, "0012");
             identification->mutable_credentials()->mutable_tags(0)->set_status(static_cast<model::TagStatus>(2));
             identification->mutable_credentials()->add_tags()->set_type(model::TAG_TYPE_PLATE);
             return identification;
         },
         "code: \"A1\" credentials { tags { type: TAG_TYPE_CARD number: \"0012\" status: 2 } "
         "tags { type: TAG_TYPE_PLATE } }"},
        {"declaration order, not number order",
         [] {
             auto request = std::make_unique<model::AccessRequest>();
             request->mutable_timestamp()->set_seconds(5);
             request->set_in_out(model::INOUT_IN);
             request->set_serial_number("S1");
             return request;
         },
         "serial_number: \"S1\" in_out: INOUT_IN timestamp { seconds: 5 }"},
        {"maps in key order",
         [] {
             auto identification = std::make_unique<model::Identification>();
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
             identification->set_code("line\nnext \"Zo\xc3\xab\"");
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
    auto& credentials = *identification.mutable_credentials();
    *credentials.add_tags() = tag(model::TAG_TYPE_PIN, "4711");
    *credentials.add_tags() = tag(model::TAG_TYPE_CARD, "0012345678");
    *credentials.add_passwords() = password("alice", "correct horse");
    const std::string before = identification.SerializeAsString();

    const std::string text = text_form(&identification);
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
        auto short_secret = c.make("9");
        auto long_secret = c.make("a-much-longer-secret-value");
        const std::string text = text_form(long_secret.get());
        EXPECT_EQ(text.find("a-much-longer-secret-value"), std::string::npos) << text;
        EXPECT_NE(text.find("\"***\""), std::string::npos) << text;
        EXPECT_EQ(text_form(short_secret.get()), text);
    }
}

}  // namespace
}  // namespace nodra::schema
