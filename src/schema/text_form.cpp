#include "schema/text_form.h"

#include <memory>
#include <vector>

#include <google/protobuf/text_format.h>

#include "Tamsel/model/password.pb.h"
#include "Tamsel/model/tag.pb.h"

namespace nodra::schema {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The same for every secret, so that the text tells neither the secret nor its length.
constexpr const char* masked = "***";

void mask(Message& message, int field_number) {
    const FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(field_number);
    const Reflection& reflection = *message.GetReflection();
    if (!reflection.GetString(message, field).empty()) reflection.SetString(&message, field, masked);
}

bool is_pin_tag(const Message& message) {
    const FieldDescriptor* type = message.GetDescriptor()->FindFieldByNumber(Tamsel::model::Tag::kTypeFieldNumber);
    return message.GetReflection()->GetEnumValue(message, type) == Tamsel::model::TAG_TYPE_PIN;
}

// Masks the secrets of `message` and of every message below it. Types are compared by descriptor, so that a
// message made through reflection is masked as well as a generated one.
void mask_secrets(Message& message) {
    const auto* type = message.GetDescriptor();
    if (type == Tamsel::model::Password::descriptor()) mask(message, Tamsel::model::Password::kPasswordFieldNumber);
    if (type == Tamsel::model::Tag::descriptor() && is_pin_tag(message)) {
        mask(message, Tamsel::model::Tag::kNumberFieldNumber);
    }

    const Reflection& reflection = *message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection.ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
        if (!field->is_repeated()) {
            mask_secrets(*reflection.MutableMessage(&message, field));
            continue;
        }
        for (int i = 0; i < reflection.FieldSize(message, field); ++i) {
            mask_secrets(*reflection.MutableRepeatedMessage(&message, field, i));
        }
    }
}

}  // namespace

std::string text_form(const Message* message) {
    if (!message) return "<nil>";
    std::unique_ptr<Message> shown(message->New());
    shown->CopyFrom(*message);
    mask_secrets(*shown);

    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.SetPrintMessageFieldsInIndexOrder(true);
    printer.SetUseUtf8StringEscaping(true);
    std::string text;
    printer.PrintToString(*shown, &text);
    // Single-line mode ends every field with a space, the last one included.
    if (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace nodra::schema
