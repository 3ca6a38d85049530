#include "schema/text_form.h"

#include <memory>
#include <type_traits>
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


bool is_pin_tag(const Message& message) {
    const FieldDescriptor* type = message.GetDescriptor()->FindFieldByNumber(Tamsel::model::Tag::kTypeFieldNumber);
    return message.GetReflection()->GetEnumValue(message, type) == Tamsel::model::TAG_TYPE_PIN;
}

// The number of the field of `message` that holds a secret, or 0. Types are
// compared by descriptor, so that a message made through reflection counts as
// well as a generated one.
int secret_field(const Message& message) {
    const auto* type = message.GetDescriptor();
    if (type == Tamsel::model::Password::descriptor()) return Tamsel::model::Password::kPasswordFieldNumber;
    if (type == Tamsel::model::Tag::descriptor() && is_pin_tag(message)) return Tamsel::model::Tag::kNumberFieldNumber;
    return 0;
}

bool holds_secret(const Message& message) {
    int number = secret_field(message);
    if (number == 0) return false;
    const FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(number);
    return !message.GetReflection()->GetString(message, field).empty();
}

// Calls `visit` on `message` and on every message below it.
template <class M, class Visit>
void for_each_message(M& message, const Visit& visit) {
    visit(message);
    const Reflection& reflection = *message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection.ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
        int count = field->is_repeated() ? reflection.FieldSize(message, field) : 1;
        for (int i = 0; i < count; ++i) {
            if constexpr (std::is_const_v<M>) {
                for_each_message(field->is_repeated() ? reflection.GetRepeatedMessage(message, field, i)
                                                      : reflection.GetMessage(message, field),
                                 visit);
            } else {
                for_each_message(field->is_repeated() ? *reflection.MutableRepeatedMessage(&message, field, i)
                                                      : *reflection.MutableMessage(&message, field),
                                 visit);
            }
        }
    }
}

bool has_secrets(const Message& message) {
    bool found = false;
    for_each_message(message, [&](const Message& m) { found = found || holds_secret(m); });
    return found;
}

void mask_secrets(Message& message) {
    for_each_message(message, [](Message& m) {
        if (!holds_secret(m)) return;
        const FieldDescriptor* field = m.GetDescriptor()->FindFieldByNumber(secret_field(m));
        m.GetReflection()->SetString(&m, field, masked);
    });
}

}  // namespace

std::string text_form(const Message* message) {
    if (!message) return "<nil>";
    // Only a message that holds a secret is copied, to be shown masked.
    std::unique_ptr<Message> masked_copy;
    if (has_secrets(*message)) {
        masked_copy.reset(message->New());
        masked_copy->CopyFrom(*message);
        mask_secrets(*masked_copy);
    }
    // Set up once; printing through a const printer is safe from any thread.
    static const google::protobuf::TextFormat::Printer printer = [] {
        google::protobuf::TextFormat::Printer p;
        p.SetSingleLineMode(true);
        p.SetPrintMessageFieldsInIndexOrder(true);
        p.SetUseUtf8StringEscaping(true);
        return p;
    }();
    std::string text;
    printer.PrintToString(masked_copy ? *masked_copy : *message, &text);
    // Single-line mode ends every field with a space, the last one included.
    if (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace nodra::schema
