#include "schema/tag_json.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <forward_list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/digits.h"
#include "json/base64.h"
#include "json/parser.h"
#include "json/writer.h"
#include "schema/field_access.h"
#include "schema/filter.h"

namespace nodra::schema {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

const Message& message_at(const Message& m, const FieldDescriptor* f, int index) {
    const Reflection* r = m.GetReflection();
    return index < 0 ? r->GetMessage(m, f) : r->GetRepeatedMessage(m, f, index);
}

Message& mutable_message_at(Message& m, const FieldDescriptor* f, int index) {
    const Reflection* r = m.GetReflection();
    if (index < 0) return *r->MutableMessage(&m, f);
    return index < r->FieldSize(m, f) ? *r->MutableRepeatedMessage(&m, f, index) : *r->AddMessage(&m, f);
}

// The oneof's key and its members' names: the schema name with its first
// letter and each letter after an underscore upper-cased and the underscores
// dropped ("data" gives "Data", "sap_rfc" gives "SapRfc").
std::string upper_camel(std::string_view name) {
    std::string out;
    bool word_start = true;
    for (char c : name) {
        if (c == '_') {
            word_start = true;
            continue;
        }
        out.push_back(word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        word_start = false;
    }
    return out;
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
    const google::protobuf::Descriptor* type = m.GetDescriptor();
    bool first = true;
    auto key = [&](std::string_view name) {
        out.push_back(first ? '{' : ',');
        first = false;
        json::append_string(out, name);
        out.push_back(':');
    };
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* f = type->field(i);
        bool ok = true;
        if (const OneofDescriptor* oneof = f->real_containing_oneof()) {
            // The oneof is written once, where its first member is declared.
            if (oneof->field(0) != f) continue;
            key(upper_camel(oneof->name()));
            ok = append_oneof(out, m, oneof);
        } else if (!is_empty(m, f)) {
            key(f->name());
            ok = f->is_map()        ? append_map(out, m, f)
                 : f->is_repeated() ? append_list(out, m, f)
                                    : append_value(out, m, f, -1);
        }
        if (!ok) return false;
    }
    out.append(first ? "{}" : "}");
    return true;
}

// ---- Reading

template <class T>
void read_scalar(json::Reader& r, const json::Node& node, Message& m, const FieldDescriptor* f, int index,
                 const Access<T>& access) {
    T value = access.load(m, f, index);
    r.read(node, value);
    access.store(m, f, index, std::move(value));
}

// Reads `node` into one place of `m` (see Access). null leaves a scalar as it
// is and makes a message absent, or an element of a list empty.
void read_value(json::Reader& r, const json::Node& node, Message& m, const FieldDescriptor* f, int index) {
    switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: return read_scalar(r, node, m, f, index, kInt32);
        case FieldDescriptor::CPPTYPE_INT64: return read_scalar(r, node, m, f, index, kInt64);
        case FieldDescriptor::CPPTYPE_UINT32: return read_scalar(r, node, m, f, index, kUInt32);
        case FieldDescriptor::CPPTYPE_UINT64: return read_scalar(r, node, m, f, index, kUInt64);
        case FieldDescriptor::CPPTYPE_ENUM: return read_scalar(r, node, m, f, index, kEnum);
        case FieldDescriptor::CPPTYPE_BOOL: return read_scalar(r, node, m, f, index, kBool);
        case FieldDescriptor::CPPTYPE_FLOAT: return read_scalar(r, node, m, f, index, kFloat);
        case FieldDescriptor::CPPTYPE_DOUBLE: return read_scalar(r, node, m, f, index, kDouble);
        case FieldDescriptor::CPPTYPE_STRING:
            if (f->type() == FieldDescriptor::TYPE_BYTES) {
                std::string bytes = kString.load(m, f, index);
                r.read_bytes(node, bytes);
                return kString.store(m, f, index, std::move(bytes));
            }
            return read_scalar(r, node, m, f, index, kString);
        case FieldDescriptor::CPPTYPE_MESSAGE:
            if (node.is_null() && index < 0) return m.GetReflection()->ClearField(&m, f);
            if (node.is_null()) return mutable_message_at(m, f, index).Clear();
            return read_tag_json(r, node, mutable_message_at(m, f, index));
    }
}

// Element i of the array is read over the list's element i, as a key given
// again reads into what the earlier one left; the list is then cut to length.
void read_list(json::Reader& r, const json::Node& node, Message& m, const FieldDescriptor* f) {
    const Reflection* reflection = m.GetReflection();
    if (node.is_null()) return reflection->ClearField(&m, f);
    if (!r.expect(node, json::Kind::array)) return;
    const auto items = node.items();
    const int count = static_cast<int>(items.size());
    for (int i = 0; i < count && !r.stopped(); ++i) read_value(r, items[i], m, f, i);
    while (reflection->FieldSize(m, f) > count) reflection->RemoveLast(&m, f);
}

// Members go into the map in document order, a key given again replacing its
// value. The map is changed through its list of entries, so the entries are
// indexed by key to keep each key once.
void read_map(json::Reader& r, const json::Node& node, Message& m, const FieldDescriptor* f) {
    const Reflection* reflection = m.GetReflection();
    if (node.is_null()) return reflection->ClearField(&m, f);
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    if (key->cpp_type() != FieldDescriptor::CPPTYPE_STRING) return r.wrong_type(node);  // see append_map
    if (!r.expect(node, json::Kind::object)) return;
    std::unordered_map<std::string, int> index;
    for (int i = 0; i < reflection->FieldSize(m, f); ++i) index.emplace(kString.load(message_at(m, f, i), key, -1), i);
    for (const json::Node& member : node.members()) {
        if (r.stopped()) return;
        const auto [at, added] = index.try_emplace(std::string(member.key), reflection->FieldSize(m, f));
        Message& entry = mutable_message_at(m, f, at->second);
        if (added) kString.store(entry, key, -1, std::string(member.key));
        entry.GetReflection()->ClearField(&entry, value);
        read_value(r, member, entry, value, -1);
    }
}

void read_field(json::Reader& r, const json::Node& node, Message& m, const FieldDescriptor* f) {
    if (f->is_map()) return read_map(r, node, m, f);
    if (f->is_repeated()) return read_list(r, node, m, f);
    read_value(r, node, m, f, -1);
}

void read_message(json::Reader& r, const json::Node& node, Message& m) {
    const google::protobuf::Descriptor* type = m.GetDescriptor();
    std::forward_list<std::string> oneof_keys;  // keeps the keys where the fields point to, and costs nothing empty
    std::vector<json::Field> fields;
    fields.reserve(static_cast<size_t>(type->field_count()));
    // Each field's reader holds two pointers, which a std::function keeps
    // without an allocation of its own.
    struct Target {
        json::Reader& r;
        Message& m;
    } target{r, m};
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* f = type->field(i);
        if (const OneofDescriptor* oneof = f->real_containing_oneof()) {
            // Only null can be read for a oneof: it unsets whichever member is set.
            if (oneof->field(0) != f) continue;
            fields.push_back(
                {oneof_keys.emplace_front(upper_camel(oneof->name())), [t = &target, oneof](const json::Node& v) {
                     if (!v.is_null()) return t->r.wrong_type(v);
                     t->m.GetReflection()->ClearOneof(&t->m, oneof);
                 }});
        } else {
            fields.push_back({f->name(), [t = &target, f](const json::Node& v) { read_field(t->r, v, t->m, f); }});
        }
    }
    r.read_object(node, fields);
}

}  // namespace

std::optional<std::string> write_tag_json(const Message& message) {
    std::string out;
    if (!append_message(out, message)) return std::nullopt;
    return out;
}

void read_tag_json(json::Reader& reader, const json::Node& value, Message& message) {
    if (auto* filter = google::protobuf::DynamicCastToGenerated<Orvane::model::Filter>(&message)) {
        return read_filter(reader, value, *filter);
    }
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
