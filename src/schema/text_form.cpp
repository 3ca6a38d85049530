#include "schema/text_form.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include "Tamsel/model/password.pb.h"
#include "Tamsel/model/tag.pb.h"
#include "core/digits.h"
#include "schema/enumeration.h"
#include "schema/field_access.h"

// The protobuf text format in single-line mode, fields in declaration order,
// written straight from reflection. Walking the message once and masking a
// secret as it is met spares the copy a masked message would need, and the
// general printer's per-message field lists and output streams: this runs for
// every access event. Values are escaped and formatted by the runtime's own
// helpers, the ones its text format printer uses, so the text is the same.
namespace nodra::schema {

namespace {

// The same for every secret, so that the text tells neither the secret nor its length.
constexpr std::string_view kMasked = "\"***\"";

// The field of `message` that holds a secret, or nullptr. Types are compared
// by descriptor, so that a message made through reflection counts as well as
// a generated one.
const FieldDescriptor* secret_field(const Message& message, const google::protobuf::Descriptor& type,
                                    const Reflection& reflection) {
    static const auto* const password = Tamsel::model::Password::descriptor();
    static const auto* const password_secret = password->FindFieldByNumber(Tamsel::model::Password::kPasswordFieldNumber);
    static const auto* const tag = Tamsel::model::Tag::descriptor();
    static const auto* const tag_type = tag->FindFieldByNumber(Tamsel::model::Tag::kTypeFieldNumber);
    static const auto* const tag_secret = tag->FindFieldByNumber(Tamsel::model::Tag::kNumberFieldNumber);
    if (&type == password) return password_secret;
    if (&type == tag && reflection.GetEnumValue(message, tag_type) == Tamsel::model::TAG_TYPE_PIN) return tag_secret;
    return nullptr;
}

class Printer {
public:
    explicit Printer(std::string& out) : out_(out) {}

    // Every set field of `message`, each followed by a space.
    void fields(const Message& message) {
        const Reflection& reflection = *message.GetReflection();
        const auto& type = *message.GetDescriptor();
        const FieldDescriptor* secret = secret_field(message, type, reflection);
        for (int i = 0; i < type.field_count(); ++i) {
            const FieldDescriptor* field = type.field(i);
            if (field->is_map()) {
                map_entries(message, reflection, field);
            } else if (field->is_repeated()) {
                const int count = reflection.FieldSize(message, field);
                for (int j = 0; j < count; ++j) entry(message, reflection, field, j);
            } else if (field == secret && !reflection.GetString(message, field).empty()) {
                out_.append(field->name()).append(": ").append(kMasked).push_back(' ');
            } else if (reflection.HasField(message, field)) {
                entry(message, reflection, field, -1);
            }
        }
        if (const auto& unknown = reflection.GetUnknownFields(message); !unknown.empty()) unknown_fields(unknown);
    }

private:
    // One field entry: `index` picks the element of a list, -1 a singular value.
    void entry(const Message& message, const Reflection& reflection, const FieldDescriptor* field, int index) {
        out_.append(field->name());
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            out_.append(" { ");
            fields(index < 0 ? reflection.GetMessage(message, field) : reflection.GetRepeatedMessage(message, field, index));
            out_.append("} ");
            return;
        }
        out_.append(": ");
        scalar(message, field, index);
        out_.push_back(' ');
    }

    void scalar(const Message& message, const FieldDescriptor* field, int index) {
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32: return append_number(out_, kInt32.load(message, field, index));
            case FieldDescriptor::CPPTYPE_INT64: return append_number(out_, kInt64.load(message, field, index));
            case FieldDescriptor::CPPTYPE_UINT32: return append_number(out_, kUInt32.load(message, field, index));
            case FieldDescriptor::CPPTYPE_UINT64: return append_number(out_, kUInt64.load(message, field, index));
            case FieldDescriptor::CPPTYPE_FLOAT: {
                const float v = kFloat.load(message, field, index);
                out_.append(std::isnan(v) ? "nan" : google::protobuf::SimpleFtoa(v));
                return;
            }
            case FieldDescriptor::CPPTYPE_DOUBLE: {
                const double v = kDouble.load(message, field, index);
                out_.append(std::isnan(v) ? "nan" : google::protobuf::SimpleDtoa(v));
                return;
            }
            case FieldDescriptor::CPPTYPE_BOOL: out_.append(kBool.load(message, field, index) ? "true" : "false"); return;
            case FieldDescriptor::CPPTYPE_ENUM:
                out_.append(enum_text(*field->enum_type(), kEnum.load(message, field, index)));
                return;
            case FieldDescriptor::CPPTYPE_STRING: {
                const std::string v = kString.load(message, field, index);
                out_.push_back('"');
                out_.append(field->type() == FieldDescriptor::TYPE_BYTES ? google::protobuf::CEscape(v)
                                                                         : google::protobuf::strings::Utf8SafeCEscape(v));
                out_.push_back('"');
                return;
            }
            case FieldDescriptor::CPPTYPE_MESSAGE: return;  // written by entry()
        }
    }

    // A map's entries in ascending key order, each as a message entry.
    void map_entries(const Message& message, const Reflection& reflection, const FieldDescriptor* field) {
        const int count = reflection.FieldSize(message, field);
        if (count == 0) return;
        std::vector<const Message*> entries;
        entries.reserve(static_cast<size_t>(count));
        for (int j = 0; j < count; ++j) entries.push_back(&reflection.GetRepeatedMessage(message, field, j));
        const FieldDescriptor* key = field->message_type()->map_key();
        std::sort(entries.begin(), entries.end(), [key](const Message* a, const Message* b) { return key_less(*a, *b, key); });
        for (const Message* e : entries) {
            out_.append(field->name()).append(" { ");
            fields(*e);
            out_.append("} ");
        }
    }

    static bool key_less(const Message& a, const Message& b, const FieldDescriptor* key) {
        const auto less = [&](const auto& access) { return access.load(a, key, -1) < access.load(b, key, -1); };
        switch (key->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32: return less(kInt32);
            case FieldDescriptor::CPPTYPE_INT64: return less(kInt64);
            case FieldDescriptor::CPPTYPE_UINT32: return less(kUInt32);
            case FieldDescriptor::CPPTYPE_UINT64: return less(kUInt64);
            case FieldDescriptor::CPPTYPE_BOOL: return less(kBool);
            default: return less(kString);
        }
    }

    // Data the schema does not know, as the runtime's printer writes it.
    void unknown_fields(const google::protobuf::UnknownFieldSet& unknown) {
        static const google::protobuf::TextFormat::Printer printer = [] {
            google::protobuf::TextFormat::Printer p;
            p.SetSingleLineMode(true);
            return p;
        }();
        std::string text;
        printer.PrintUnknownFieldsToString(unknown, &text);
        out_.append(text);
    }

    std::string& out_;
};

}  // namespace

std::string text_form(const Message* message) {
    if (!message) return "<nil>";
    std::string text;
    Printer(text).fields(*message);
    // Every field ends with a space, the last one included.
    if (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace nodra::schema
