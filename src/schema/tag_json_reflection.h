#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "Orvane/model/query.pb.h"
#include "schema/tag_json_members.h"
#include "schema/tag_json_walker.h"

namespace nodra::schema {

// Typed reflective access to one place of a message: a singular field
// (index < 0) or element `index` of a repeated field. `r` is the message's
// reflection, for callers that have it at hand.
template <class T>
struct Access {
    using Message = google::protobuf::Message;
    using FieldDescriptor = google::protobuf::FieldDescriptor;
    using Reflection = google::protobuf::Reflection;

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

// The accesses of each C++ type of value.
namespace reflective {
using R = google::protobuf::Reflection;
inline constexpr Access<int32_t> kInt32{&R::GetInt32, &R::GetRepeatedInt32, &R::SetInt32, &R::SetRepeatedInt32, &R::AddInt32};
inline constexpr Access<int64_t> kInt64{&R::GetInt64, &R::GetRepeatedInt64, &R::SetInt64, &R::SetRepeatedInt64, &R::AddInt64};
inline constexpr Access<uint32_t> kUInt32{&R::GetUInt32, &R::GetRepeatedUInt32, &R::SetUInt32, &R::SetRepeatedUInt32,
                                   &R::AddUInt32};
inline constexpr Access<uint64_t> kUInt64{&R::GetUInt64, &R::GetRepeatedUInt64, &R::SetUInt64, &R::SetRepeatedUInt64,
                                   &R::AddUInt64};
inline constexpr Access<float> kFloat{&R::GetFloat, &R::GetRepeatedFloat, &R::SetFloat, &R::SetRepeatedFloat, &R::AddFloat};
inline constexpr Access<double> kDouble{&R::GetDouble, &R::GetRepeatedDouble, &R::SetDouble, &R::SetRepeatedDouble,
                                 &R::AddDouble};
inline constexpr Access<bool> kBool{&R::GetBool, &R::GetRepeatedBool, &R::SetBool, &R::SetRepeatedBool, &R::AddBool};
// Enumerations are open: any int32 is kept, listed or not.
inline constexpr Access<int> kEnum{&R::GetEnumValue, &R::GetRepeatedEnumValue, &R::SetEnumValue, &R::SetRepeatedEnumValue,
                            &R::AddEnumValue};
inline constexpr Access<std::string> kString{&R::GetString, &R::GetRepeatedString, &R::SetString, &R::SetRepeatedString,
                                      &R::AddString};
}  // namespace reflective

// The access for values of a field type, read as TagJsonValue gives them.
template <google::protobuf::FieldDescriptor::Type kType>
constexpr const auto& access_for() {
    using T = typename TagJsonValue<kType>::type;
    using namespace reflective;
    if constexpr (kType == google::protobuf::FieldDescriptor::TYPE_ENUM) return kEnum;
    else if constexpr (std::is_same_v<T, int32_t>) return kInt32;
    else if constexpr (std::is_same_v<T, int64_t>) return kInt64;
    else if constexpr (std::is_same_v<T, uint32_t>) return kUInt32;
    else if constexpr (std::is_same_v<T, uint64_t>) return kUInt64;
    else if constexpr (std::is_same_v<T, float>) return kFloat;
    else if constexpr (std::is_same_v<T, double>) return kDouble;
    else return kBool;
}

// Stores what the walker reads into a message through reflection, over what
// the message holds: the reading of a message that is not known to be empty.
class ReflectionSink {
public:
    static constexpr const auto& kString = reflective::kString;
    using Message = google::protobuf::Message;
    using FieldDescriptor = google::protobuf::FieldDescriptor;
    using Reflection = google::protobuf::Reflection;

    struct Target {
        Message* message;
        const Reflection* reflection;
        explicit Target(Message& m) : message(&m), reflection(m.GetReflection()) {}
    };

    // The singular field, element `index` of a list, or a new element at its end.
    struct Place {
        Target target;
        const FieldDescriptor* field;
        int index;
    };
    static constexpr int kSingular = -1;
    static constexpr int kNewElement = -2;

    // Every member is read where it lies, whether it was given before or not.
    Target begin_object(Target target, const Members&) { return target; }
    template <class ReadMember>
    void member(Target target, size_t, const json::Node&, ReadMember read_member) {
        read_member(target);
    }
    void end_object(Target) {}

    Place singular(Target target, const Members::Member& member) { return {target, member.field, kSingular}; }

    template <FieldDescriptor::Type kType>
    void number(Place p, typename TagJsonValue<kType>::type value, bool read) {
        store(p, access_for<kType>(), value, read);
    }

    void text(Place p, std::string_view text, bool read) { store(p, kString, std::string(text), read); }

    std::string bytes_there(Place p) {
        return p.index == kNewElement ? std::string() : kString.load(*p.target.reflection, *p.target.message, p.field, p.index);
    }
    // Stored whatever the reading found.
    void bytes(Place p, std::string bytes) { store(p, kString, std::move(bytes), true); }

    void null_message(Place p) {
        if (p.index == kSingular) return p.target.reflection->ClearField(p.target.message, p.field);
        mutable_message(p).Clear();
    }

    template <class ReadMessage>
    void message(Place p, const Members::Member&, ReadMessage read) {
        read(Target(mutable_message(p)));
    }

    // A message of the generated type is read in place; another one of the
    // same type by way of a generated copy.
    template <class ReadFilter>
    void filter(Place p, ReadFilter read) {
        Message& m = mutable_message(p);
        if (auto* filter = google::protobuf::DynamicCastToGenerated<Orvane::model::Filter>(&m)) return read(*filter);
        Orvane::model::Filter copy;
        copy.CopyFrom(m);
        read(copy);
        m.CopyFrom(copy);
    }

    void clear(Target t, const Members::Member& member) { t.reflection->ClearField(t.message, member.field); }
    void clear_oneof(Target t, const Members::Member& member) { t.reflection->ClearOneof(t.message, member.oneof); }

    struct List {
        Target target;
        const FieldDescriptor* field;
        int size;  // before reading
    };
    List begin_list(Target t, const Members::Member& member) {
        return {t, member.field, t.reflection->FieldSize(*t.message, member.field)};
    }
    Place element(const List& list, size_t i) {
        const int index = static_cast<int>(i);
        return {list.target, list.field, index < list.size ? index : kNewElement};
    }
    void end_list(const List& list, size_t count) {
        for (int i = static_cast<int>(count); i < list.size; ++i) {
            list.target.reflection->RemoveLast(list.target.message, list.field);
        }
    }

    // The map is changed through its list of entries, so the entries are
    // indexed by key to keep each key once.
    struct Map {
        Target target;
        const FieldDescriptor* field;
        const FieldDescriptor* key;
        const FieldDescriptor* value;
        std::unordered_map<std::string, int> index;
        int size;
    };
    Map begin_map(Target t, const Members::Member& member) {
        const google::protobuf::Descriptor* entry = member.field->message_type();
        Map map{t, member.field, entry->map_key(), entry->map_value(), {}, t.reflection->FieldSize(*t.message, member.field)};
        for (int i = 0; i < map.size; ++i) {
            const Message& at = t.reflection->GetRepeatedMessage(*t.message, member.field, i);
            map.index.emplace(kString.load(at, map.key, kSingular), i);
        }
        return map;
    }
    template <class ReadValue>
    void map_entry(Map& map, std::string_view key, ReadValue read) {
        const auto [at, added] = map.index.try_emplace(std::string(key), map.size);
        Message& entry = mutable_message({map.target, map.field, added ? kNewElement : at->second});
        const Target into(entry);
        if (added) {
            ++map.size;
            kString.store(*into.reflection, entry, map.key, kSingular, std::string(key));
        }
        into.reflection->ClearField(&entry, map.value);
        read(Place{into, map.value, kSingular});
    }
    void end_map(const Map&) {}

private:
    template <class T>
    static void store(Place p, const Access<T>& access, T value, bool read) {
        if (p.index == kNewElement) return access.add(*p.target.reflection, *p.target.message, p.field, std::move(value));
        if (read) access.store(*p.target.reflection, *p.target.message, p.field, p.index, std::move(value));
    }

    static Message& mutable_message(Place p) {
        const Reflection& r = *p.target.reflection;
        if (p.index == kNewElement) return *r.AddMessage(p.target.message, p.field);
        return p.index == kSingular ? *r.MutableMessage(p.target.message, p.field)
                                    : *r.MutableRepeatedMessage(p.target.message, p.field, p.index);
    }
};

}  // namespace nodra::schema
