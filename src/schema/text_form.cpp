#include "schema/text_form.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include "Tamsel/model/password.pb.h"
#include "Tamsel/model/tag.pb.h"
#include "core/byte_scan.h"
#include "core/digits.h"
#include "schema/enumeration.h"
#include "schema/type_facts.h"
#include "schema/wire_input.h"

// The protobuf text format in single-line mode, written from the message's
// wire form: the message serialises itself, unless the bytes it was read
// from as tag JSON are at hand, and one pass over the bytes, led by the
// descriptors, writes the text and masks a secret as it is met.
// Reading the few bytes that are there costs a fraction of asking reflection
// about every declared field, and this runs for every access event. The
// serialisation is the plain one straight into a buffer, as the stream that
// deterministic serialisation needs costs more than putting the entries of
// the odd map in key order here. Values are escaped and formatted by the
// runtime's own helpers, the ones its text format printer uses, so the text
// is the same as that printer's.
namespace nodra::schema {

// Literals are appended as string views, their length known where they are
// written instead of counted on every call.
using namespace std::string_view_literals;

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using WireFormat = google::protobuf::internal::WireFormatLite;

// The same for every secret, so that the text tells neither the secret nor its length.
constexpr std::string_view kMasked = "\"***\"";

using WireBytes = boost::container::small_vector<uint8_t, 256>;

// The message's wire form, map entries in no particular order; empty, as the
// runtime leaves it, for a message too long to serialise.
WireBytes wire_form(const Message& message) {
    WireBytes bytes;
    const size_t size = message.ByteSizeLong();
    if (size > INT_MAX) return bytes;
    bytes.resize(size, boost::container::default_init);
    message.SerializeWithCachedSizesToArray(bytes.data());
    return bytes;
}

struct TypeFacts;

// What the printer asks of each field of a message type (see type_facts.h).
struct FieldFacts {
    const FieldDescriptor* field;
    int number;
    FieldDescriptor::Type type;
    WireFormat::WireType wire_type;  // of one value
    bool packable;
    bool repeated;
    const Descriptor* message_type;  // of a message field
    // Of a map field: the type of its keys, which order its entries.
    std::optional<FieldDescriptor::Type> map_key_type;
    std::optional<EnumTexts> enum_texts;  // of an enumeration field
    // What starts the field's entry: "name: ", or "name { " for a message.
    std::string opening;
    // The facts of message_type once asked for, when they last as long as these.
    mutable const TypeFacts* message_facts = nullptr;
};

// The field of a message type that holds a credential secret, if one does:
// a password's password always, a tag's number when the tag's type is PIN.
// Types are compared by descriptor, so that a message made through
// reflection counts as well as a generated one.
struct SecretFacts {
    const FieldDescriptor* field = nullptr;
    const FieldDescriptor* pin_type = nullptr;  // the tag type field that makes it one, if any

    explicit SecretFacts(const Descriptor& type) {
        if (&type == Tamsel::model::Password::descriptor()) {
            field = type.FindFieldByNumber(Tamsel::model::Password::kPasswordFieldNumber);
        } else if (&type == Tamsel::model::Tag::descriptor()) {
            field = type.FindFieldByNumber(Tamsel::model::Tag::kNumberFieldNumber);
            pin_type = type.FindFieldByNumber(Tamsel::model::Tag::kTypeFieldNumber);
        }
    }
};

struct TypeFacts {
    explicit TypeFacts(const Descriptor& type)
        : type(type), secret(type), kept(facts_kept(type)) {
        fields.reserve(static_cast<size_t>(type.field_count()));
        for (int i = 0; i < type.field_count(); ++i) {
            const FieldDescriptor* f = type.field(i);
            const bool message = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
            const bool enumeration = f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM;
            fields.push_back({f, f->number(), f->type(),
                              WireFormat::WireTypeForFieldType(static_cast<WireFormat::FieldType>(f->type())),
                              f->is_packable(), f->is_repeated(), message ? f->message_type() : nullptr,
                              f->is_map() ? std::optional(f->message_type()->map_key()->type()) : std::nullopt,
                              enumeration ? std::optional<EnumTexts>(*f->enum_type()) : std::nullopt,
                              f->name() + (message ? " { " : ": ")});
            has_maps = has_maps || f->is_map();
        }
    }

    // The field numbered `number`, or nullptr.
    const FieldFacts* numbered(int number) const {
        // Fields are mostly numbered 1, 2, 3... in declaration order.
        if (number >= 1 && static_cast<size_t>(number) <= fields.size() && fields[number - 1].number == number) {
            return &fields[number - 1];
        }
        const FieldDescriptor* f = type.FindFieldByNumber(number);
        return f ? &fields[static_cast<size_t>(f->index())] : nullptr;
    }

    // The facts of a message field's type, kept with the field's facts
    // where both last for the thread.
    const TypeFacts& message_facts(const FieldFacts& field, std::optional<TypeFacts>& scratch) const {
        return field_type_facts(*field.message_type, kept, field.message_facts, scratch);
    }

    const Descriptor& type;
    const SecretFacts secret;
    bool has_maps = false;
    const bool kept;  // by facts_of, for the thread
    std::vector<FieldFacts> fields;  // in declaration order
};

// One record of a message's wire form: the field it belongs to and its value,
// a number (varint or fixed width) or the bytes of a length-delimited record.
struct Record {
    const FieldFacts* field;
    WireFormat::WireType wire_type;
    uint64_t number;
    std::string_view bytes;
};

// Whether a record of `field` (nullptr: unknown to the schema) with
// `wire_type` can follow one of `previous` among the known fields.
bool continues_known_fields(const FieldFacts* previous, const FieldFacts* field, WireFormat::WireType wire_type) {
    if (!field) return false;
    const bool fits = wire_type == field->wire_type || (field->packable && wire_type == WireFormat::WIRETYPE_LENGTH_DELIMITED);
    const bool in_order = !previous || previous->number < field->number || (previous == field && field->repeated);
    return fits && in_order;
}

// The key of a map entry from the entry's wire form: its number, or its bytes
// for a text key; zero or empty when the entry has none.
struct MapKey {
    uint64_t number = 0;
    std::string_view text;
};

MapKey key_of(std::string_view entry, WireFormat::WireType key_wire_type) {
    constexpr int kKey = 1;
    MapKey key;
    WireInput in(entry);
    for (uint32_t tag; (tag = in.tag()) != 0;) {
        MapKey value;
        if (!in.value(WireFormat::GetTagWireType(tag), value.number, value.text)) break;
        if (WireFormat::GetTagFieldNumber(tag) == kKey && WireFormat::GetTagWireType(tag) == key_wire_type) key = value;
    }
    return key;
}

// Whether key `a` of a map keyed by `type` comes before `b`, in the order of
// the runtime's printer: texts by their bytes, numbers by their value.
bool key_less(FieldDescriptor::Type type, const MapKey& a, const MapKey& b) {
    const auto s32 = [](uint64_t n) { return static_cast<int32_t>(n); };
    const auto s64 = [](uint64_t n) { return static_cast<int64_t>(n); };
    const auto zz32 = [](uint64_t n) { return WireFormat::ZigZagDecode32(static_cast<uint32_t>(n)); };
    switch (type) {
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES: return a.text < b.text;
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_SFIXED32: return s32(a.number) < s32(b.number);
        case FieldDescriptor::TYPE_SINT32: return zz32(a.number) < zz32(b.number);
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_SFIXED64: return s64(a.number) < s64(b.number);
        case FieldDescriptor::TYPE_SINT64: return WireFormat::ZigZagDecode64(a.number) < WireFormat::ZigZagDecode64(b.number);
        default: return a.number < b.number;  // unsigned numbers and booleans
    }
}

// The entries of one map in key order.
void sort_by_key(std::span<Record> entries, FieldDescriptor::Type key_type) {
    if (entries.size() < 2) return;
    const auto key_wire_type = WireFormat::WireTypeForFieldType(static_cast<WireFormat::FieldType>(key_type));
    boost::container::small_vector<std::pair<MapKey, Record>, 8> keyed;
    for (const Record& entry : entries) keyed.emplace_back(key_of(entry.bytes, key_wire_type), entry);
    std::sort(keyed.begin(), keyed.end(), [key_type](const auto& a, const auto& b) { return key_less(key_type, a.first, b.first); });
    std::transform(keyed.begin(), keyed.end(), entries.begin(), [](const auto& k) { return k.second; });
}

// The records of one message's wire form, in declaration order, and the
// unknown data after them. A message writes its fields in number order and
// then whatever it keeps as unknown data, so the first record that does not
// continue the known fields (a number the schema lacks, the wrong wire type,
// a number out of order) starts the unknown data.
struct Parsed {
    boost::container::small_vector<Record, 12> records;
    std::string_view unknown;
};

Parsed parse(std::string_view bytes, const TypeFacts& type) {
    Parsed parsed;
    WireInput in(bytes);
    const FieldFacts* previous = nullptr;
    while (!in.at_end()) {
        const size_t offset = in.position();
        const uint32_t tag = in.tag();
        if (tag == 0) break;
        const auto wire_type = WireFormat::GetTagWireType(tag);
        const FieldFacts* field = type.numbered(WireFormat::GetTagFieldNumber(tag));
        Record record{field, wire_type, 0, {}};
        if (!continues_known_fields(previous, field, wire_type) || !in.value(wire_type, record.number, record.bytes)) {
            parsed.unknown = bytes.substr(offset);
            break;
        }
        parsed.records.push_back(record);
        previous = field;
    }
    auto& records = parsed.records;
    // The facts of a type's fields lie in declaration order.
    const auto by_declaration = [](const Record& a, const Record& b) { return a.field < b.field; };
    if (!std::is_sorted(records.begin(), records.end(), by_declaration)) {
        std::stable_sort(records.begin(), records.end(), by_declaration);
    }
    if (type.has_maps) {
        for (auto run = records.begin(); run != records.end();) {
            const auto end = std::find_if(run, records.end(), [&](const Record& r) { return r.field != run->field; });
            if (run->field->map_key_type) sort_by_key(std::span(run, end), *run->field->map_key_type);
            run = end;
        }
    }
    return parsed;
}

// The field of a message of `type` that holds a secret, or nullptr.
const FieldDescriptor* secret_field(const TypeFacts& type, std::span<const Record> records) {
    const SecretFacts& secret = type.secret;
    if (!secret.pin_type) return secret.field;
    const auto type_record =
        std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.field->field == secret.pin_type; });
    const bool pin = type_record != records.end() && static_cast<int32_t>(type_record->number) == Tamsel::model::TAG_TYPE_PIN;
    return pin ? secret.field : nullptr;
}

class Printer {
public:
    explicit Printer(std::string& out) : out_(out) {}

    // Every field in the wire form of a message of `type`, each followed by a space.
    void fields(std::string_view bytes, const TypeFacts& type) {
        const Parsed parsed = parse(bytes, type);
        const FieldDescriptor* secret = secret_field(type, parsed.records);
        for (const Record& record : parsed.records) {
            if (record.field->field == secret) {
                out_.append(record.field->opening).append(kMasked).push_back(' ');
            } else {
                entry(record, type);
            }
        }
        if (!parsed.unknown.empty()) unknown_fields(parsed.unknown);
    }

private:
    void entry(const Record& record, const TypeFacts& type) {
        const FieldFacts& field = *record.field;
        if (field.message_type) {
            out_.append(field.opening);
            std::optional<TypeFacts> scratch;
            fields(record.bytes, type.message_facts(field, scratch));
            out_.append("} "sv);
            return;
        }
        const auto element_type = field.wire_type;
        if (record.wire_type == element_type) return scalar_entry(field, record.number, record.bytes);
        // A packed list: one entry per element.
        WireInput in(record.bytes);
        uint64_t number = 0;
        std::string_view unused;
        while (!in.at_end() && in.value(element_type, number, unused)) scalar_entry(field, number, {});
    }

    void scalar_entry(const FieldFacts& field, uint64_t number, std::string_view bytes) {
        out_.append(field.opening);
        scalar(field, number, bytes);
        out_.push_back(' ');
    }

    void scalar(const FieldFacts& field, uint64_t number, std::string_view bytes) {
        switch (field.type) {
            case FieldDescriptor::TYPE_INT32:
            case FieldDescriptor::TYPE_SFIXED32: return append_number(out_, static_cast<int32_t>(number));
            case FieldDescriptor::TYPE_SINT32:
                return append_number(out_, WireFormat::ZigZagDecode32(static_cast<uint32_t>(number)));
            case FieldDescriptor::TYPE_INT64:
            case FieldDescriptor::TYPE_SFIXED64: return append_number(out_, static_cast<int64_t>(number));
            case FieldDescriptor::TYPE_SINT64: return append_number(out_, WireFormat::ZigZagDecode64(number));
            case FieldDescriptor::TYPE_UINT32:
            case FieldDescriptor::TYPE_FIXED32: return append_number(out_, static_cast<uint32_t>(number));
            case FieldDescriptor::TYPE_UINT64:
            case FieldDescriptor::TYPE_FIXED64: return append_number(out_, number);
            case FieldDescriptor::TYPE_FLOAT: {
                const float v = std::bit_cast<float>(static_cast<uint32_t>(number));
                out_.append(std::isnan(v) ? "nan" : google::protobuf::SimpleFtoa(v));
                return;
            }
            case FieldDescriptor::TYPE_DOUBLE: {
                const double v = std::bit_cast<double>(number);
                out_.append(std::isnan(v) ? "nan" : google::protobuf::SimpleDtoa(v));
                return;
            }
            case FieldDescriptor::TYPE_BOOL: out_.append(number != 0 ? "true" : "false"); return;
            case FieldDescriptor::TYPE_ENUM: return field.enum_texts->append(out_, static_cast<int32_t>(number));
            case FieldDescriptor::TYPE_STRING:
                out_.push_back('"');
                append_utf8_safe_escaped(bytes);
                out_.push_back('"');
                return;
            case FieldDescriptor::TYPE_BYTES:
                out_.push_back('"');
                google::protobuf::CEscapeAndAppend(google::protobuf::StringPiece(bytes.data(), bytes.size()), &out_);
                out_.push_back('"');
                return;
            case FieldDescriptor::TYPE_MESSAGE:
            case FieldDescriptor::TYPE_GROUP: return;  // written by entry(), or kept as unknown data
        }
    }

    // A string as the runtime's printer escapes it. Text with nothing to
    // escape, as usual, goes out as it is without a trip through a copy.
    void append_utf8_safe_escaped(std::string_view bytes) {
        // Escaped: bytes below 0x20, DEL, '"', '\'' and '\\'; bytes from 0x80
        // up pass unchanged.
        const auto may_escape = [](auto w) {
            using namespace byte_scan;
            return lanes_below(w, 0x20) | lanes_equal(w, 0x7f) | lanes_equal(w, '"') | lanes_equal(w, '\'') |
                   lanes_equal(w, '\\');
        };
        const auto escapes = [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\'; };
        if (byte_scan::find_stop(bytes, 0, may_escape, escapes) == bytes.size()) {
            out_.append(bytes);
        } else {
            out_.append(google::protobuf::strings::Utf8SafeCEscape(std::string(bytes)));
        }
    }

    // Data the schema does not know, as the runtime's printer writes it.
    void unknown_fields(std::string_view bytes) {
        static const google::protobuf::TextFormat::Printer printer = [] {
            google::protobuf::TextFormat::Printer p;
            p.SetSingleLineMode(true);
            return p;
        }();
        google::protobuf::UnknownFieldSet unknown;
        unknown.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        std::string text;
        printer.PrintUnknownFieldsToString(unknown, &text);
        out_.append(text);
    }

    std::string& out_;
};

}  // namespace

std::string text_form(const Message* message) {
    std::string text;
    append_text_form(text, message);
    return text;
}

void append_text_form(std::string& out, const Message* message) {
    if (!message) return out.append("<nil>"sv), void();
    append_text_form(out, *message, *message->GetDescriptor());
}

void append_text_form(std::string& out, const Message& message, const Descriptor& type) {
    const WireBytes bytes = wire_form(message);
    append_text_form_of_wire_form(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), type);
}

void append_text_form_of_wire_form(std::string& out, std::string_view bytes, const Descriptor& type) {
    // Room for the usual text, a few times the wire form, at once.
    out.reserve(out.size() + 3 * bytes.size() + 32);
    const size_t start = out.size();
    std::optional<TypeFacts> scratch;
    Printer(out).fields(bytes, facts_of(type, scratch));
    // Every field ends with a space, the last one included.
    if (out.size() > start && out.back() == ' ') out.pop_back();
}

}  // namespace nodra::schema
