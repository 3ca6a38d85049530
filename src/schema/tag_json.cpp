/*
 * Writes a protobuf message as tag JSON and reads JSON nodes back into one. Writing recurses over
 * the type's members through reflection: append_message picks a writer by member shape, and these
 * come back to it through append_value for nested messages. A false is passed straight up, and the
 * partial text is dropped. The read overloads lead to one that, filters aside, picks a sink for
 * the walker: reflection for a message that already holds something, wire bytes for an empty one.
 * Reading faults stay in the Reader.
 */
#include "schema/tag_json.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/digits.h"
#include "json/base64.h"
#include "json/parser.h"
#include "json/writer.h"
#include "schema/filter.h"
#include "schema/tag_json_members.h"
#include "schema/tag_json_reflection.h"
#include "schema/tag_json_walker.h"
#include "schema/tag_json_wire.h"
#include "schema/type_facts.h"

namespace nodra::schema {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

// Values are loaded as reading stores them.
using namespace reflective;

// A negative index means a singular field. For an unset one GetMessage gives the type's default
// instance, so a caller that must tell absent from empty asks HasField first.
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
            // Text and bytes share one C++ type, so only the declared type tells which values need
            // base64.
            const std::string text = kString.load(m, f, index);
            json::append_string(out, f->type() == FieldDescriptor::TYPE_BYTES ? json::base64::encode(text) : text);
            return true;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
            // Only a singular field can be absent, and HasField must not be asked about a repeated
            // one, so the index is tested first.
            if (index < 0 && !m.GetReflection()->HasField(m, f)) {
                out.append("null");
                return true;
            }
            return append_message(out, message_at(m, f, index));
    }
    return false;
}

// Goes by value, not presence, for all but messages and repeated fields: a proto3 optional field
// set to 0 counts as empty too. NaN does not equal 0, so it goes on to append_value, which fails
// on it; -0.0 does and is left out.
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

// Elements are not tested with is_empty, since dropping one would shift the rest: 0 and 5 give
// [0,5].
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
    // Reflection shows a map as a repeated field of entry messages in no dependable order, hence
    // the sort by key. The pointers stay good because the message is not changed meanwhile.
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
        // Empty values are written too, so a key mapped to 0 is not lost.
        if (!append_value(out, *entries[i].second, value, -1)) return false;
    }
    out.push_back('}');
    return true;
}

// "Data": null, or an object whose one member, named after the set member, holds its value.
bool append_oneof(std::string& out, const Message& m, const OneofDescriptor* oneof) {
    // Presence decides here, not value: a set number field "count" holding 0 still gives
    // {"Count":0}, which keeps it apart from no member set.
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
        // The field of a oneof member is null, so the shape has to be tested before is_empty,
        // which dereferences the field.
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
    // The opening brace goes out with the first member written, so without one both braces are
    // still due.
    out.append(first ? "{}" : "}");
    return true;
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
    // Holding no value, this tells the overload below that no wire form is tracked, so what is
    // read ends up in the message itself.
    std::optional<std::string> unused;
    read_tag_json(reader, value, message, type, unused);
}

void read_tag_json(json::Reader& reader, const json::Node& value, Message& message, const Descriptor& type,
                   std::optional<std::string>& wire_form) {
    std::optional<Members> scratch;
    const Members& members = facts_of(type, scratch);
    if (&type == filter_type()) {
        // read_filter changes the message directly, so bytes known before would no longer match
        // it. If the cast gives null, the general reading below takes over with the wire form
        // already given up.
        wire_form.reset();
        if (auto* filter = google::protobuf::DynamicCastToGenerated<Orvane::model::Filter>(&message)) {
            return read_filter(reader, value, *filter);
        }
    }
    // The sink is chosen before the walk: the wire form is written for a
    // message known to be empty or found to be, which it is then merged into,
    // unless the bytes are kept: the message is then made from them when asked.
    const bool known_empty = wire_form && wire_form->empty();
    // Sizing walks the whole message, so it is skipped when the caller's empty wire form already
    // shows there is nothing in it.
    if (!known_empty && message.ByteSizeLong() != 0) {
        wire_form.reset();
        ReflectionSink sink;
        return TagJsonWalker<ReflectionSink>(reader, sink).object(ReflectionSink::Target(message), members, value);
    }
    WireSink sink(reader, message);
    TagJsonWalker<WireSink>(reader, sink).object(&type, members, value);
    const std::string& bytes = sink.form().bytes();
    // Keeping the bytes needs a caller that tracks the wire form, a sink that allows it and a size
    // within the limit. Otherwise the same bytes are merged into the message below.
    if (wire_form && sink.keep() && bytes.size() <= kMostWireForm) {
        wire_form = sink.form().take();
        return;
    }
    wire_form.reset();
    // No bytes means nothing to add to a message that is already empty. A failed merge is reported
    // through the reader, like other reading faults.
    if (!bytes.empty() && !merge_wire_form(message, bytes)) reader.stop(WireSink::too_long());
}

std::optional<json::Failure> read_tag_json(std::string_view text, Message& message, json::UnknownKeys unknown_keys) {
    json::Parsed parsed = json::parse_text(text);
    // A syntax fault returns here, before the message is touched.
    if (parsed.failure) return parsed.failure;
    json::Reader reader(unknown_keys);
    read_tag_json(reader, parsed.value, message);
    return reader.failure();
}

}  // namespace nodra::schema
