#pragma once

#include <boost/container/small_vector.hpp>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/reader.h"
#include "schema/tag_json_members.h"
#include "schema/tag_json_reflection.h"
#include "schema/tag_json_walker.h"
#include "schema/wire_input.h"
#include "schema/with_wire_form.h"

namespace nodra::schema {

// A message's wire form, written front to back. A message field's content is
// written after a one-byte length, which is widened when the content is done
// and turns out longer.
class WireForm {
public:
    using WireFormat = google::protobuf::internal::WireFormatLite;

    // Identifications as terminals send them fit in the first block.
    WireForm() { bytes_.reserve(256); }

    // Appends what `write(at)` writes at `at`, at most kMostPerField bytes.
    template <class Write>
    void put(Write write) {
        uint8_t field[kMostPerField];
        bytes_.append(reinterpret_cast<const char*>(field), static_cast<size_t>(write(field) - field));
    }

    void length_delimited(int number, std::string_view bytes);

    // Starts a message field; returns where its content starts, for close().
    size_t open(int number);
    void close(size_t start);

    size_t size() const { return bytes_.size(); }

    // Moves the records from `start` to the end, those of a member of field
    // `number`, before the first record from `from` on of a field numbered
    // higher, where the message would have written them.
    void move_before_higher(size_t from, size_t start, int number);

    // The records from `from` to the end, taken away.
    std::string cut(size_t from);
    void append(const google::protobuf::Message& message) { message.AppendToString(&bytes_); }

    // In a string, which is what the runtime merges from without clearing the message first.
    const std::string& bytes() const { return bytes_; }
    std::string take() { return std::move(bytes_); }

private:
    uint8_t* data() { return reinterpret_cast<uint8_t*>(bytes_.data()); }

    static constexpr size_t kMostPerField = 5 + 10;  // a tag and a varint
    std::string bytes_;
};

// Written inline, as the few values of a message make its calls a good part of reading it.
inline void WireForm::length_delimited(int number, std::string_view bytes) {
    put([&](uint8_t* at) {
        at = WireFormat::WriteTagToArray(number, WireFormat::WIRETYPE_LENGTH_DELIMITED, at);
        return google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(bytes.size()), at);
    });
    bytes_.append(bytes);
}

inline size_t WireForm::open(int number) {
    put([&](uint8_t* at) { return WireFormat::WriteTagToArray(number, WireFormat::WIRETYPE_LENGTH_DELIMITED, at); });
    bytes_.push_back('\0');
    return bytes_.size();
}

inline void WireForm::close(size_t start) {
    const auto size = static_cast<uint32_t>(bytes_.size() - start);
    const size_t wider = google::protobuf::io::CodedOutputStream::VarintSize32(size) - 1;
    if (wider > 0) bytes_.insert(start, wider, '\0');
    google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(size, data() + start - 1);
}

inline void WireForm::move_before_higher(size_t from, size_t start, int number) {
    WireInput in(std::string_view(bytes_).substr(from, start - from));
    size_t at = from;
    for (uint32_t tag; (tag = in.tag()) != 0 && WireFormat::GetTagFieldNumber(tag) < number;) {
        uint64_t value = 0;
        std::string_view bytes;
        in.value(WireFormat::GetTagWireType(tag), value, bytes);
        at = from + in.position();
    }
    // The member moved is mostly a few bytes, the ones it passes not many more.
    const boost::container::small_vector<char, 64> moved(bytes_.begin() + static_cast<std::ptrdiff_t>(start),
                                                         bytes_.end());
    std::memmove(data() + at + moved.size(), data() + at, start - at);
    std::memcpy(data() + at, moved.data(), moved.size());
}

// Writes what the walker reads as the wire form of an empty message, which
// then parses it, once it is needed, with its own generated code instead of
// having each value stored through reflection; the message ends as the
// reflective reading would leave it, as an empty message holds no list, bytes
// or member that a later value would be read over or that null would clear.
// Members are read in document order, and each put where the message writes
// its field.
//
// A member given twice in one object is read over what the first left: from
// there on, that object is read through reflection into a message made from
// the bytes written for it so far, which then takes their place. Such bytes,
// and a map that holds a key twice (the map keeps the last entry, the bytes
// every one), no longer print as the message: they are not to be kept.
class WireSink {
public:
    using Descriptor = google::protobuf::Descriptor;
    using FieldDescriptor = google::protobuf::FieldDescriptor;
    using WireFormat = google::protobuf::internal::WireFormatLite;

    // For `message`, whose factory makes the messages of an object read through reflection.
    WireSink(json::Reader& reader, const google::protobuf::Message& message) : r_(reader), message_(message) {}

    // The message's type.
    using Target = const Descriptor*;

    // When a value is written. A list element or a map entry's value always,
    // as an empty one when it cannot be read or is null: reflection adds the
    // element all the same, and an entry holds a value. A single value when
    // it is read, and, where the message does not tell zero from none, only
    // when it is not zero: the message keeps no zero there, and does not
    // write one when it serialises itself.
    enum class Write { always, when_read, when_not_zero };
    struct Place {
        int number;
        Write write;
    };

    struct Object {
        const Descriptor* type;
        const Members* members;
        size_t content;                                   // where its records start
        int highest = 0;                                  // of the members written
        boost::container::small_vector<uint64_t, 1> seen;  // members, by index
        std::unique_ptr<google::protobuf::Message> read_over;  // once a member is given twice
    };

    Object begin_object(Target type, const Members& members) {
        return {type, &members, form_.size(), 0, decltype(Object::seen)((members.members.size() + 63) / 64), nullptr};
    }

    template <class ReadMember>
    void member(Object& object, size_t i, const json::Node& value, ReadMember read_member) {
        const uint64_t bit = uint64_t{1} << (i % 64);
        if (object.read_over || (object.seen[i / 64] & bit)) return read_over(object, i, value);
        object.seen[i / 64] |= bit;
        const size_t start = form_.size();
        read_member(object.type);
        if (form_.size() == start) return;
        const int number = object.members->members[i].number;
        if (number > object.highest) {
            object.highest = number;
        } else {
            form_.move_before_higher(object.content, start, number);
        }
    }

    void end_object(const Object& object) {
        if (object.read_over) form_.append(*object.read_over);
    }

    Place singular(Target, const Members::Member& member) {
        return {member.number, member.presence ? Write::when_read : Write::when_not_zero};
    }

    template <FieldDescriptor::Type kType>
    void number(Place p, typename TagJsonValue<kType>::type value, bool read) {
        if (!read && p.write != Write::always) return;
        if (p.write == Write::when_not_zero && is_zero(value)) return;
        form_.put([&](uint8_t* at) { return write_value<kType>(p.number, value, at); });
    }

    void text(Place p, std::string_view text, bool read) {
        if (!read && p.write != Write::always) return;
        if (p.write == Write::when_not_zero && text.empty()) return;
        form_.length_delimited(p.number, text);
    }

    // Read over empty bytes, and stored whatever the reading found.
    std::string bytes_there(Place) { return {}; }
    void bytes(Place p, const std::string& bytes) {
        if (p.write == Write::when_not_zero && bytes.empty()) return;
        form_.length_delimited(p.number, bytes);
    }

    void null_message(Place p) {
        if (p.write == Write::always) form_.close(form_.open(p.number));
    }

    template <class ReadMessage>
    void message(Place p, const Members::Member& member, ReadMessage read) {
        const size_t start = form_.open(p.number);
        read(member.message_type);
        form_.close(start);
    }

    template <class ReadFilter>
    void filter(Place p, ReadFilter read) {
        Orvane::model::Filter filter;
        read(filter);
        const size_t start = form_.open(p.number);
        form_.append(filter);
        form_.close(start);
    }

    // An empty message holds no list, map or oneof member to clear.
    void clear(Target, const Members::Member&) {}
    void clear_oneof(Target, const Members::Member&) {}

    int begin_list(Target, const Members::Member& member) { return member.number; }
    Place element(int number, size_t) { return {number, Write::always}; }
    void end_list(int, size_t) {}

    // Entries in document order: the parser keeps the last of a key given twice.
    struct Map {
        int number;
        boost::container::small_vector<std::string_view, 8> keys;
    };
    Map begin_map(Target, const Members::Member& member) { return {member.number, {}}; }
    template <class ReadValue>
    void map_entry(Map& map, std::string_view key, ReadValue read) {
        const size_t start = form_.open(map.number);
        form_.length_delimited(1, key);
        read(Place{2, Write::always});
        form_.close(start);
        map.keys.push_back(key);
    }
    void end_map(Map& map) {
        std::sort(map.keys.begin(), map.keys.end());
        if (std::adjacent_find(map.keys.begin(), map.keys.end()) != map.keys.end()) keep_ = false;
    }

    // Member i of `object` read through reflection, over what the bytes
    // written for the object so far hold; rare, so out of the way.
    [[gnu::cold]] void read_over(Object& object, size_t i, const json::Node& value);

    // The fault of a wire form too long to parse.
    static json::Failure too_long() { return json::Failure::other("tag JSON: message too long"); }

    // Whether the bytes print as the message does.
    bool keep() const { return keep_; }
    WireForm& form() { return form_; }

private:
    // Zero as the message sees it when it serialises itself: for a float or
    // double only +0.0, as -0.0 is written.
    template <class T>
    static bool is_zero(T value) {
        if constexpr (std::is_same_v<T, float>) return std::bit_cast<uint32_t>(value) == 0;
        if constexpr (std::is_same_v<T, double>) return std::bit_cast<uint64_t>(value) == 0;
        return value == T{};
    }

    template <FieldDescriptor::Type kType>
    static uint8_t* write_value(int number, typename TagJsonValue<kType>::type value, uint8_t* at) {
        using F = FieldDescriptor;
        using W = WireFormat;
        if constexpr (kType == F::TYPE_INT32) return W::WriteInt32ToArray(number, value, at);
        if constexpr (kType == F::TYPE_SINT32) return W::WriteSInt32ToArray(number, value, at);
        if constexpr (kType == F::TYPE_SFIXED32) return W::WriteSFixed32ToArray(number, value, at);
        if constexpr (kType == F::TYPE_ENUM) return W::WriteEnumToArray(number, value, at);
        if constexpr (kType == F::TYPE_INT64) return W::WriteInt64ToArray(number, value, at);
        if constexpr (kType == F::TYPE_SINT64) return W::WriteSInt64ToArray(number, value, at);
        if constexpr (kType == F::TYPE_SFIXED64) return W::WriteSFixed64ToArray(number, value, at);
        if constexpr (kType == F::TYPE_UINT32) return W::WriteUInt32ToArray(number, value, at);
        if constexpr (kType == F::TYPE_FIXED32) return W::WriteFixed32ToArray(number, value, at);
        if constexpr (kType == F::TYPE_UINT64) return W::WriteUInt64ToArray(number, value, at);
        if constexpr (kType == F::TYPE_FIXED64) return W::WriteFixed64ToArray(number, value, at);
        if constexpr (kType == F::TYPE_FLOAT) return W::WriteFloatToArray(number, value, at);
        if constexpr (kType == F::TYPE_DOUBLE) return W::WriteDoubleToArray(number, value, at);
        if constexpr (kType == F::TYPE_BOOL) return W::WriteBoolToArray(number, value, at);
    }

    json::Reader& r_;
    const google::protobuf::Message& message_;
    WireForm form_;
    bool keep_ = true;
};

}  // namespace nodra::schema
