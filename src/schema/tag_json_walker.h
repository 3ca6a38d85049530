#pragma once

#include <google/protobuf/descriptor.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>

#include "Orvane/model/query.pb.h"
#include "json/node.h"
#include "json/reader.h"
#include "schema/filter.h"
#include "schema/tag_json_members.h"

// The one reading of tag JSON: what each JSON value means for a field of a
// message type, which faults it records and in which order, written once over
// a sink that stores what is read. One sink writes into a message through
// reflection (tag_json_reflection.h), one writes the message's wire form
// (tag_json_wire.h), so that every rule is written once and both readings
// find the same message and the same faults.
namespace nodra::schema {

// The C++ type each field type's values are read as.
template <google::protobuf::FieldDescriptor::Type kType>
struct TagJsonValue;
#define NODRA_TAG_JSON_VALUE(TYPE, T) \
    template <>                       \
    struct TagJsonValue<google::protobuf::FieldDescriptor::TYPE> { using type = T; }
NODRA_TAG_JSON_VALUE(TYPE_INT32, int32_t);
NODRA_TAG_JSON_VALUE(TYPE_SINT32, int32_t);
NODRA_TAG_JSON_VALUE(TYPE_SFIXED32, int32_t);
NODRA_TAG_JSON_VALUE(TYPE_ENUM, int32_t);  // enumerations are open: any int32 is kept
NODRA_TAG_JSON_VALUE(TYPE_INT64, int64_t);
NODRA_TAG_JSON_VALUE(TYPE_SINT64, int64_t);
NODRA_TAG_JSON_VALUE(TYPE_SFIXED64, int64_t);
NODRA_TAG_JSON_VALUE(TYPE_UINT32, uint32_t);
NODRA_TAG_JSON_VALUE(TYPE_FIXED32, uint32_t);
NODRA_TAG_JSON_VALUE(TYPE_UINT64, uint64_t);
NODRA_TAG_JSON_VALUE(TYPE_FIXED64, uint64_t);
NODRA_TAG_JSON_VALUE(TYPE_FLOAT, float);
NODRA_TAG_JSON_VALUE(TYPE_DOUBLE, double);
NODRA_TAG_JSON_VALUE(TYPE_BOOL, bool);
#undef NODRA_TAG_JSON_VALUE

// The back-office Filter, which has a reading of its own (schema/filter.h).
inline const google::protobuf::Descriptor* filter_type() {
    static const google::protobuf::Descriptor* const type = Orvane::model::Filter::descriptor();
    return type;
}

// A sink names a message being read into (Target) and a place one value goes
// to (Place): a singular field, an element of a list or a map entry's value.
// It stores each value as the walker hands it over; the walker does all the
// reading, so what the reader records does not depend on the sink. The
// read_* callbacks read what goes into what the sink gives them.
template <class S>
concept TagJsonSink = requires(S& sink, typename S::Target target, typename S::Place place, const Members& members,
                               const Members::Member& member, const json::Node& node, std::string_view text,
                               std::string bytes, void (*read_into)(typename S::Target),
                               void (*read_place)(typename S::Place), void (*read_filter)(Orvane::model::Filter&)) {
    // An object's members, each read by the walker where the sink says.
    requires requires(decltype(sink.begin_object(target, members)) object) {
        sink.member(object, size_t{}, node, read_into);
        sink.end_object(object);
    };
    // Values.
    { sink.singular(target, member) } -> std::same_as<typename S::Place>;
    sink.template number<google::protobuf::FieldDescriptor::TYPE_INT32>(place, int32_t{}, true);
    sink.template number<google::protobuf::FieldDescriptor::TYPE_UINT64>(place, uint64_t{}, true);
    sink.template number<google::protobuf::FieldDescriptor::TYPE_DOUBLE>(place, double{}, true);
    sink.template number<google::protobuf::FieldDescriptor::TYPE_BOOL>(place, bool{}, true);
    sink.text(place, text, true);
    { sink.bytes_there(place) } -> std::same_as<std::string>;
    sink.bytes(place, std::move(bytes));
    sink.null_message(place);
    sink.message(place, member, read_into);
    sink.filter(place, read_filter);
    // Fields as wholes.
    sink.clear(target, member);
    sink.clear_oneof(target, member);
    requires requires(decltype(sink.begin_list(target, member)) list) {
        { sink.element(list, size_t{}) } -> std::same_as<typename S::Place>;
        sink.end_list(list, size_t{});
    };
    requires requires(decltype(sink.begin_map(target, member)) map) {
        sink.map_entry(map, text, read_place);
        sink.end_map(map);
    };
};

template <TagJsonSink Sink>
class TagJsonWalker {
public:
    using Target = typename Sink::Target;
    using Place = typename Sink::Place;

    TagJsonWalker(json::Reader& reader, Sink& sink) : r_(reader), sink_(sink) {}

    // The members of `node`, an object for a message whose members are
    // `members`, in document order; null leaves the message as it is.
    void object(Target target, const Members& members, const json::Node& node) {
        auto object = sink_.begin_object(target, members);
        r_.read_object(node, members.keys, [&](size_t i, const json::Node& value) {
            sink_.member(object, i, value, [&](Target into) { member(into, members, i, value); });
        });
        sink_.end_object(object);
    }

    void member(Target target, const Members& members, size_t i, const json::Node& node) {
        const Members::Member& member = members.members[i];
        switch (member.shape) {
            case Members::Shape::value: return value(sink_.singular(target, member), members, member, node);
            case Members::Shape::list: return list(target, members, member, node);
            case Members::Shape::map: return map(target, members, member, node);
            case Members::Shape::oneof:
                // Only null can be read for a oneof: it unsets whichever member is set.
                if (!node.is_null()) return r_.wrong_type(node);
                return sink_.clear_oneof(target, member);
        }
    }

private:
    using Type = google::protobuf::FieldDescriptor::Type;
    using F = google::protobuf::FieldDescriptor;

    // One value of `member` (of a map: its value). null leaves a scalar as it
    // is and makes a message absent, or an element of a list empty; a value
    // that cannot be read leaves the place as it is, but a new element is
    // added all the same.
    void value(Place place, const Members& members, const Members::Member& member, const json::Node& node) {
        switch (member.type) {
            case F::TYPE_INT32: return number<F::TYPE_INT32>(place, node);
            case F::TYPE_SINT32: return number<F::TYPE_SINT32>(place, node);
            case F::TYPE_SFIXED32: return number<F::TYPE_SFIXED32>(place, node);
            case F::TYPE_ENUM: return number<F::TYPE_ENUM>(place, node);
            case F::TYPE_INT64: return number<F::TYPE_INT64>(place, node);
            case F::TYPE_SINT64: return number<F::TYPE_SINT64>(place, node);
            case F::TYPE_SFIXED64: return number<F::TYPE_SFIXED64>(place, node);
            case F::TYPE_UINT32: return number<F::TYPE_UINT32>(place, node);
            case F::TYPE_FIXED32: return number<F::TYPE_FIXED32>(place, node);
            case F::TYPE_UINT64: return number<F::TYPE_UINT64>(place, node);
            case F::TYPE_FIXED64: return number<F::TYPE_FIXED64>(place, node);
            case F::TYPE_FLOAT: return number<F::TYPE_FLOAT>(place, node);
            case F::TYPE_DOUBLE: return number<F::TYPE_DOUBLE>(place, node);
            case F::TYPE_BOOL: return number<F::TYPE_BOOL>(place, node);
            case F::TYPE_STRING:
                // As json::Reader::read reads a text, without the copy.
                if (!node.is_null() && r_.expect(node, json::Kind::string)) return sink_.text(place, node.text, true);
                return sink_.text(place, {}, false);
            case F::TYPE_BYTES: {
                // Read over the bytes there (see json::Reader::read_bytes).
                std::string bytes = sink_.bytes_there(place);
                r_.read_bytes(node, bytes);
                return sink_.bytes(place, std::move(bytes));
            }
            case F::TYPE_MESSAGE:
                if (node.is_null()) return sink_.null_message(place);
                if (member.message_type == filter_type()) {
                    return sink_.filter(place, [&](Orvane::model::Filter& filter) { read_filter(r_, node, filter); });
                }
                return sink_.message(place, member, [&](Target into) {
                    std::optional<Members> scratch;
                    object(into, members.of_message(member, scratch), node);
                });
            case F::TYPE_GROUP: return;  // proto3 has no groups
        }
    }

    template <Type kType>
    void number(Place place, const json::Node& node) {
        typename TagJsonValue<kType>::type value{};
        const bool read = r_.read(node, value);
        sink_.template number<kType>(place, value, read);
    }

    // Element i of the array goes to the list's element i, as a key given
    // again reads into what the earlier one left; the list is then cut to
    // the array's length.
    void list(Target target, const Members& members, const Members::Member& member, const json::Node& node) {
        if (node.is_null()) return sink_.clear(target, member);
        if (!r_.expect(node, json::Kind::array)) return;
        const auto items = node.items();
        auto list = sink_.begin_list(target, member);
        for (size_t i = 0; i < items.size() && !r_.stopped(); ++i) value(sink_.element(list, i), members, member, items[i]);
        sink_.end_list(list, items.size());
    }

    // Entries in document order, a key given again replacing its value.
    // Both schemas key every map by text; other key types cannot be read.
    void map(Target target, const Members& members, const Members::Member& member, const json::Node& node) {
        if (node.is_null()) return sink_.clear(target, member);
        if (!member.text_keys) return r_.wrong_type(node);
        if (!r_.expect(node, json::Kind::object)) return;
        auto map = sink_.begin_map(target, member);
        for (const json::Node& entry : node.members()) {
            if (r_.stopped()) break;
            sink_.map_entry(map, entry.key, [&](Place place) { value(place, members, member, entry); });
        }
        sink_.end_map(map);
    }

    json::Reader& r_;
    Sink& sink_;
};

}  // namespace nodra::schema
