#include "schema/tag_json.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/digits.h"
#include "json/base64.h"
#include "json/parser.h"
#include "json/writer.h"
#include "schema/filter.h"
#include "schema/tag_json_members.h"
#include "schema/tag_json_wire.h"
#include "schema/type_facts.h"

namespace nodra::schema {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

// Typed reflective access to one place of a message: a singular field
// (index < 0) or element `index` of a repeated field. `r` is the message's
// reflection, for callers that have it at hand.
template <class T>
struct Access {
    T (Reflection::*get)(const Message&, const FieldDescriptor*) const;
    T (Reflection::*get_element)(const Message&, const FieldDescriptor*, int) const;
    void (Reflection::*set)(Message*, const FieldDescriptor*, T) const;
    void (Reflection::*set_element)(Message*, const FieldDescriptor*, int, T) const;
    void (Reflection::*add_element)(Message*, const FieldDescriptor*, T) const;

    T load(const Reflection& r, const Message& m, const FieldDescriptor* f, int index) const {
        return index < 0 ? (r.*get)(m, f) : (r.*get_element)(m, f, index);
    }
    T load(const Message& m, const FieldDescriptor* f, int index) const { return load(*m.GetReflection(), m, f, index); }

    void store(const Reflection& r, Message& m, const FieldDescriptor* f, int index, T value) const {
        if (index < 0) return (r.*set)(&m, f, std::move(value));
        (r.*set_element)(&m, f, index, std::move(value));
    }

    // Appends an element to a repeated field.
    void add(const Reflection& r, Message& m, const FieldDescriptor* f, T value) const {
        (r.*add_element)(&m, f, std::move(value));
    }
};

constexpr Access<int32_t> kInt32{&Reflection::GetInt32, &Reflection::GetRepeatedInt32, &Reflection::SetInt32,
                                 &Reflection::SetRepeatedInt32, &Reflection::AddInt32};
constexpr Access<int64_t> kInt64{&Reflection::GetInt64, &Reflection::GetRepeatedInt64, &Reflection::SetInt64,
                                 &Reflection::SetRepeatedInt64, &Reflection::AddInt64};
constexpr Access<uint32_t> kUInt32{&Reflection::GetUInt32, &Reflection::GetRepeatedUInt32, &Reflection::SetUInt32,
                                   &Reflection::SetRepeatedUInt32, &Reflection::AddUInt32};
constexpr Access<uint64_t> kUInt64{&Reflection::GetUInt64, &Reflection::GetRepeatedUInt64, &Reflection::SetUInt64,
                                   &Reflection::SetRepeatedUInt64, &Reflection::AddUInt64};
constexpr Access<float> kFloat{&Reflection::GetFloat, &Reflection::GetRepeatedFloat, &Reflection::SetFloat,
                               &Reflection::SetRepeatedFloat, &Reflection::AddFloat};
constexpr Access<double> kDouble{&Reflection::GetDouble, &Reflection::GetRepeatedDouble, &Reflection::SetDouble,
                                 &Reflection::SetRepeatedDouble, &Reflection::AddDouble};
constexpr Access<bool> kBool{&Reflection::GetBool, &Reflection::GetRepeatedBool, &Reflection::SetBool,
                             &Reflection::SetRepeatedBool, &Reflection::AddBool};
// Enumerations are open: any int32 is kept, listed or not.
constexpr Access<int> kEnum{&Reflection::GetEnumValue, &Reflection::GetRepeatedEnumValue, &Reflection::SetEnumValue,
                            &Reflection::SetRepeatedEnumValue, &Reflection::AddEnumValue};
constexpr Access<std::string> kString{&Reflection::GetString, &Reflection::GetRepeatedString, &Reflection::SetString,
                                      &Reflection::SetRepeatedString, &Reflection::AddString};

const Message& message_at(const Message& m, const FieldDescriptor* f, int index) {
    const Reflection* r = m.GetReflection();
    return index < 0 ? r->GetMessage(m, f) : r->GetRepeatedMessage(m, f, index);
}

// ---- Writing

bool append_message(std::string& out, const Message& m);

// The value at one place of `m`; an absent message is null.
bool append_value(std::string& out, const Message& m, const FieldDescriptor* f, int index) {
    switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: append_number(out, kInt32.load(m, f, index)); return true;
        case FieldDescriptor::CPPTYPE_INT64: append_number(out, kInt64.load(m, f, index)); return true;
        case FieldDescriptor::CPPTYPE_UINT32: append_number(out, kUInt32.load(m, f, index)); return true;
        case FieldDescriptor::CPPTYPE_UINT64: append_number(out, kUInt64.load(m, f, index)); return true;
        case FieldDescriptor::CPPTYPE_ENUM: append_number(out, kEnum.load(m, f, index)); return true;
        case FieldDescriptor::CPPTYPE_BOOL: out.append(kBool.load(m, f, index) ? "true" : "false"); return true;
        case FieldDescriptor::CPPTYPE_FLOAT: return json::append_number(out, kFloat.load(m, f, index));
        case FieldDescriptor::CPPTYPE_DOUBLE: return json::append_number(out, kDouble.load(m, f, index));
        case FieldDescriptor::CPPTYPE_STRING: {
            const std::string text = kString.load(m, f, index);
            json::append_string(out, f->type() == FieldDescriptor::TYPE_BYTES ? json::base64::encode(text) : text);
            return true;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
            if (index < 0 && !m.GetReflection()->HasField(m, f)) {
                out.append("null");
                return true;
            }
            return append_message(out, message_at(m, f, index));
    }
    return false;
}

bool is_empty(const Message& m, const FieldDescriptor* f) {
    if (f->is_repeated()) return m.GetReflection()->FieldSize(m, f) == 0;
    switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: return kInt32.load(m, f, -1) == 0;
        case FieldDescriptor::CPPTYPE_INT64: return kInt64.load(m, f, -1) == 0;
        case FieldDescriptor::CPPTYPE_UINT32: return kUInt32.load(m, f, -1) == 0;
        case FieldDescriptor::CPPTYPE_UINT64: return kUInt64.load(m, f, -1) == 0;
        case FieldDescriptor::CPPTYPE_ENUM: return kEnum.load(m, f, -1) == 0;
        case FieldDescriptor::CPPTYPE_BOOL: return !kBool.load(m, f, -1);
        case FieldDescriptor::CPPTYPE_FLOAT: return kFloat.load(m, f, -1) == 0;
        case FieldDescriptor::CPPTYPE_DOUBLE: return kDouble.load(m, f, -1) == 0;
        case FieldDescriptor::CPPTYPE_STRING: return kString.load(m, f, -1).empty();
        case FieldDescriptor::CPPTYPE_MESSAGE: return !m.GetReflection()->HasField(m, f);
    }
    return true;
}

bool append_list(std::string& out, const Message& m, const FieldDescriptor* f) {
    out.push_back('[');
    const int size = m.GetReflection()->FieldSize(m, f);
    for (int i = 0; i < size; ++i) {
        if (i > 0) out.push_back(',');
        if (!append_value(out, m, f, i)) return false;
    }
    out.push_back(']');
    return true;
}

// Both schemas key every map by text; other key types cannot be written.
bool append_map(std::string& out, const Message& m, const FieldDescriptor* f) {
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    if (key->cpp_type() != FieldDescriptor::CPPTYPE_STRING) return false;
    std::vector<std::pair<std::string, const Message*>> entries;
    const int size = m.GetReflection()->FieldSize(m, f);
    for (int i = 0; i < size; ++i) {
        const Message& entry = message_at(m, f, i);
        entries.emplace_back(kString.load(entry, key, -1), &entry);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out.push_back(',');
        json::append_string(out, entries[i].first);
        out.push_back(':');
        if (!append_value(out, *entries[i].second, value, -1)) return false;
    }
    out.push_back('}');
    return true;
}

// "Data": null, or an object whose one member, named after the set member, holds its value.
bool append_oneof(std::string& out, const Message& m, const OneofDescriptor* oneof) {
    const FieldDescriptor* set = m.GetReflection()->GetOneofFieldDescriptor(m, oneof);
    if (set == nullptr) {
        out.append("null");
        return true;
    }
    out.push_back('{');
    json::append_string(out, upper_camel(set->name()));
    out.push_back(':');
    if (!append_value(out, m, set, -1)) return false;
    out.push_back('}');
    return true;
}

bool append_message(std::string& out, const Message& m) {
    std::optional<Members> scratch;
    const Members& members = facts_of(*m.GetDescriptor(), scratch);
    bool first = true;
    for (size_t i = 0; i < members.members.size(); ++i) {
        const Members::Member& member = members.members[i];
        // A oneof is always written; a field only when it is not empty.
        if (member.shape != Members::Shape::oneof && is_empty(m, member.field)) continue;
        out.push_back(first ? '{' : ',');
        first = false;
        json::append_string(out, members.keys[i]);
        out.push_back(':');
        bool ok = true;
        switch (member.shape) {
            case Members::Shape::value: ok = append_value(out, m, member.field, -1); break;
            case Members::Shape::list: ok = append_list(out, m, member.field); break;
            case Members::Shape::map: ok = append_map(out, m, member.field); break;
            case Members::Shape::oneof: ok = append_oneof(out, m, member.oneof); break;
        }
        if (!ok) return false;
    }
    out.append(first ? "{}" : "}");
    return true;
}

// ---- Reading

// Where a value is read to: the singular field, element `index` of a list, or
// a new element at the end of a list.
constexpr int kSingular = -1;
constexpr int kNewElement = -2;

void read_message(json::Reader& r, const json::Node& node, Message& m);

Message& mutable_message_at(const Reflection& reflection, Message& m, const FieldDescriptor* f, int index) {
    if (index == kNewElement) return *reflection.AddMessage(&m, f);
    return index == kSingular ? *reflection.MutableMessage(&m, f) : *reflection.MutableRepeatedMessage(&m, f, index);
}

// A value that cannot be read leaves the place as it is; a new element is
// added all the same, empty.
template <class T>
void read_scalar(json::Reader& r, const json::Node& node, const Reflection& reflection, Message& m,
                 const FieldDescriptor* f, int index, const Access<T>& access) {
    T value{};
    const bool read = r.read(node, value);
    if (index == kNewElement) return access.add(reflection, m, f, std::move(value));
    if (read) access.store(reflection, m, f, index, std::move(value));
}

// Bytes are read over the bytes there (see json::Reader::read_bytes).
void read_bytes(json::Reader& r, const json::Node& node, const Reflection& reflection, Message& m,
                const FieldDescriptor* f, int index) {
    std::string bytes = index == kNewElement ? std::string() : kString.load(reflection, m, f, index);
    r.read_bytes(node, bytes);
    if (index == kNewElement) return kString.add(reflection, m, f, std::move(bytes));
    kString.store(reflection, m, f, index, std::move(bytes));
}

// Reads `node` into one place of `m`. null leaves a scalar as it is and makes
// a message absent, or an element of a list empty.
void read_value(json::Reader& r, const json::Node& node, const Reflection& reflection, Message& m,
                const FieldDescriptor* f, int index) {
    switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: return read_scalar(r, node, reflection, m, f, index, kInt32);
        case FieldDescriptor::CPPTYPE_INT64: return read_scalar(r, node, reflection, m, f, index, kInt64);
        case FieldDescriptor::CPPTYPE_UINT32: return read_scalar(r, node, reflection, m, f, index, kUInt32);
        case FieldDescriptor::CPPTYPE_UINT64: return read_scalar(r, node, reflection, m, f, index, kUInt64);
        case FieldDescriptor::CPPTYPE_ENUM: return read_scalar(r, node, reflection, m, f, index, kEnum);
        case FieldDescriptor::CPPTYPE_BOOL: return read_scalar(r, node, reflection, m, f, index, kBool);
        case FieldDescriptor::CPPTYPE_FLOAT: return read_scalar(r, node, reflection, m, f, index, kFloat);
        case FieldDescriptor::CPPTYPE_DOUBLE: return read_scalar(r, node, reflection, m, f, index, kDouble);
        case FieldDescriptor::CPPTYPE_STRING:
            if (f->type() == FieldDescriptor::TYPE_BYTES) return read_bytes(r, node, reflection, m, f, index);
            return read_scalar(r, node, reflection, m, f, index, kString);
        case FieldDescriptor::CPPTYPE_MESSAGE:
            if (node.is_null() && index == kSingular) return reflection.ClearField(&m, f);
            if (node.is_null()) return mutable_message_at(reflection, m, f, index).Clear();
            return read_message(r, node, mutable_message_at(reflection, m, f, index));
    }
}

// Element i of the array is read over the list's element i, as a key given
// again reads into what the earlier one left; the list is then cut to length.
void read_list(json::Reader& r, const json::Node& node, const Reflection& reflection, Message& m,
               const FieldDescriptor* f) {
    if (node.is_null()) return reflection.ClearField(&m, f);
    if (!r.expect(node, json::Kind::array)) return;
    const auto items = node.items();
    const int count = static_cast<int>(items.size());
    const int size = reflection.FieldSize(m, f);
    for (int i = 0; i < count && !r.stopped(); ++i) {
        read_value(r, items[i], reflection, m, f, i < size ? i : kNewElement);
    }
    for (int i = count; i < size; ++i) reflection.RemoveLast(&m, f);
}

// Members go into the map in document order, a key given again replacing its
// value. The map is changed through its list of entries, so the entries are
// indexed by key to keep each key once.
void read_map(json::Reader& r, const json::Node& node, const Reflection& reflection, Message& m,
              const FieldDescriptor* f) {
    if (node.is_null()) return reflection.ClearField(&m, f);
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    if (key->cpp_type() != FieldDescriptor::CPPTYPE_STRING) return r.wrong_type(node);  // see append_map
    if (!r.expect(node, json::Kind::object)) return;
    std::unordered_map<std::string, int> index;
    int size = reflection.FieldSize(m, f);
    for (int i = 0; i < size; ++i) index.emplace(kString.load(reflection.GetRepeatedMessage(m, f, i), key, kSingular), i);
    for (const json::Node& member : node.members()) {
        if (r.stopped()) return;
        const auto [at, added] = index.try_emplace(std::string(member.key), size);
        Message& entry = mutable_message_at(reflection, m, f, added ? kNewElement : at->second);
        const Reflection& entry_reflection = *entry.GetReflection();
        if (added) {
            ++size;
            kString.store(entry_reflection, entry, key, kSingular, std::string(member.key));
        }
        entry_reflection.ClearField(&entry, value);
        read_value(r, member, entry_reflection, entry, value, kSingular);
    }
}

void read_message(json::Reader& r, const json::Node& node, Message& m) {
    static const Descriptor* const filter_type = Orvane::model::Filter::descriptor();
    const Descriptor& type = *m.GetDescriptor();
    if (&type == filter_type) {
        if (auto* filter = google::protobuf::DynamicCastToGenerated<Orvane::model::Filter>(&m)) {
            return read_filter(r, node, *filter);
        }
    }
    std::optional<Members> scratch;
    const Members& members = facts_of(type, scratch);
    const Reflection& reflection = *m.GetReflection();
    r.read_object(node, members.keys, [&](size_t i, const json::Node& value) {
        const Members::Member& member = members.members[i];
        switch (member.shape) {
            case Members::Shape::value: return read_value(r, value, reflection, m, member.field, kSingular);
            case Members::Shape::list: return read_list(r, value, reflection, m, member.field);
            case Members::Shape::map: return read_map(r, value, reflection, m, member.field);
            case Members::Shape::oneof:
                // Only null can be read for a oneof: it unsets whichever member is set.
                if (!value.is_null()) return r.wrong_type(value);
                return reflection.ClearOneof(&m, member.oneof);
        }
    });
}

}  // namespace

std::optional<std::string> write_tag_json(const Message& message) {
    std::string out;
    if (!append_message(out, message)) return std::nullopt;
    return out;
}

void read_tag_json(json::Reader& reader, const json::Node& value, Message& message) {
    read_tag_json(reader, value, message, *message.GetDescriptor());
}

void read_tag_json(json::Reader& reader, const json::Node& value, Message& message, const Descriptor& type) {
    std::optional<std::string> unused;
    read_tag_json(reader, value, message, type, unused);
}

void read_tag_json(json::Reader& reader, const json::Node& value, Message& message, const Descriptor& type,
                   std::optional<std::string>& wire_form) {
    if (read_tag_json_by_wire_form(reader, value, message, type, wire_form)) return;
    wire_form.reset();
    read_message(reader, value, message);
}

std::optional<json::Failure> read_tag_json(std::string_view text, Message& message, json::UnknownKeys unknown_keys) {
    json::Parsed parsed = json::parse_text(text);
    if (parsed.failure) return parsed.failure;
    json::Reader reader(unknown_keys);
    read_tag_json(reader, parsed.value, message);
    return reader.failure();
}

}  // namespace nodra::schema
