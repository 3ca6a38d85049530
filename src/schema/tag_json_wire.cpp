#include "schema/tag_json_wire.h"

#include <boost/container/small_vector.hpp>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "Orvane/model/query.pb.h"
#include "schema/tag_json_members.h"
#include "schema/type_facts.h"
#include "schema/wire_input.h"

namespace nodra::schema {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::io::CodedOutputStream;
using WireFormat = google::protobuf::internal::WireFormatLite;

// A message's wire form, written front to back. A message field's content is
// written after a one-byte length, which is widened when the content is done
// and turns out longer.
class WireForm {
public:
    // Identifications as terminals send them fit in the first block.
    WireForm() { bytes_.reserve(256); }

    // Appends what `write(at)` writes at `at`, at most kMostPerField bytes,
    // returning where it ended.
    template <class Write>
    void put(Write write) {
        uint8_t field[kMostPerField];
        bytes_.append(reinterpret_cast<const char*>(field), static_cast<size_t>(write(field) - field));
    }

    void length_delimited(int number, std::string_view bytes) {
        put([&](uint8_t* at) {
            at = WireFormat::WriteTagToArray(number, WireFormat::WIRETYPE_LENGTH_DELIMITED, at);
            return CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(bytes.size()), at);
        });
        bytes_.append(bytes);
    }

    // Starts a message field; returns where its content starts, for close().
    size_t open(int number) {
        put([&](uint8_t* at) { return WireFormat::WriteTagToArray(number, WireFormat::WIRETYPE_LENGTH_DELIMITED, at); });
        bytes_.push_back('\0');
        return bytes_.size();
    }

    void close(size_t start) {
        const auto size = static_cast<uint32_t>(bytes_.size() - start);
        const size_t wider = CodedOutputStream::VarintSize32(size) - 1;
        if (wider > 0) bytes_.insert(start, wider, '\0');
        CodedOutputStream::WriteVarint32ToArray(size, data() + start - 1);
    }

    size_t size() const { return bytes_.size(); }

    // Moves the records from `start` to the end, those of a member of field
    // `number`, before the first record from `from` on of a field numbered
    // higher, where the message would have written them.
    void move_before_higher(size_t from, size_t start, int number) {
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

    // In a string, which is what the runtime merges from without clearing the message first.
    const std::string& bytes() const { return bytes_; }
    std::string take() { return std::move(bytes_); }

private:
    uint8_t* data() { return reinterpret_cast<uint8_t*>(bytes_.data()); }

    static constexpr size_t kMostPerField = 5 + 10;  // a tag and a varint
    std::string bytes_;
};

const Descriptor* filter_type() {
    static const Descriptor* const type = Orvane::model::Filter::descriptor();
    return type;
}

class WireReader {
public:
    explicit WireReader(json::Reader& reader) : r_(reader) {}

    // The members of `node`, an object for a message of `type`.
    void message(const Descriptor& type, const json::Node& node) {
        if (&type == filter_type()) {
            unsupported_ = true;
            return;
        }
        std::optional<Members> scratch;
        message(facts_of(type, scratch), node);
    }

    // Members are read in document order, so that faults are met in that
    // order, each put in the order the message writes its fields.
    void message(const Members& members, const json::Node& node) {
        boost::container::small_vector<uint64_t, 1> seen((members.members.size() + 63) / 64);
        const size_t content = form_.size();
        int highest = 0;  // of the members written
        r_.read_object(node, members.keys, [&](size_t i, const json::Node& value) {
            if (unsupported_) return;
            const uint64_t bit = uint64_t{1} << (i % 64);
            if (seen[i / 64] & bit) {
                unsupported_ = true;
                return;
            }
            seen[i / 64] |= bit;
            const Members::Member& member = members.members[i];
            const size_t start = form_.size();
            this->member(members, member, value);
            if (form_.size() == start) return;
            if (member.number > highest) {
                highest = member.number;
            } else {
                form_.move_before_higher(content, start, member.number);
            }
        });
    }

    // Whether the value could not be read this way, or its wire form is too
    // long for the runtime to parse.
    bool unsupported() const { return unsupported_ || form_.bytes().size() > INT_MAX; }
    const WireForm& form() const { return form_; }
    std::string take() { return form_.take(); }

    // Whether the bytes print as the message does: a map with a key given
    // twice holds only the last entry, and its bytes every one.
    bool prints_as_message() const { return !repeats_map_key_; }

private:
    // When a value is written. A list element or a map entry's value always,
    // as an empty one when it cannot be read or is null: reflection adds the
    // element all the same, and an entry holds a value. A single value when
    // it is read, and, where the message does not tell zero from none, only
    // when it is not zero: the message keeps no zero there, and does not write
    // one when it serialises itself.
    enum class Write { always, when_read, when_not_zero };

    void member(const Members& members, const Members::Member& member, const json::Node& value) {
        switch (member.shape) {
            case Members::Shape::value:
                return field(members, member, member.number, value,
                             member.presence ? Write::when_read : Write::when_not_zero);
            case Members::Shape::list: return list(members, member, value);
            case Members::Shape::map: return map(members, member, value);
            case Members::Shape::oneof:
                // Only null can be read for a oneof, and none is set.
                if (!value.is_null()) r_.wrong_type(value);
                return;
        }
    }

    // One value of `member` as field `number`.
    void field(const Members& members, const Members::Member& member, int number, const json::Node& node,
               Write write) {
        if (!member.message_type) return scalar(member.type, number, node, write);
        if (node.is_null() && write != Write::always) return;
        const size_t start = form_.open(number);
        if (!node.is_null()) {
            if (member.message_type == filter_type()) {
                unsupported_ = true;
                return;
            }
            std::optional<Members> scratch;
            message(members.of_message(member, scratch), node);
        }
        form_.close(start);
    }

    void list(const Members& members, const Members::Member& member, const json::Node& node) {
        if (node.is_null() || !r_.expect(node, json::Kind::array)) return;
        for (const json::Node& item : node.items()) {
            if (r_.stopped()) return;
            field(members, member, member.number, item, Write::always);
        }
    }

    // Entries in document order: the parser keeps the last of a key given twice.
    void map(const Members& members, const Members::Member& member, const json::Node& node) {
        if (node.is_null()) return;
        if (!member.text_keys) return r_.wrong_type(node);
        if (!r_.expect(node, json::Kind::object)) return;
        boost::container::small_vector<std::string_view, 8> keys;
        for (const json::Node& entry : node.members()) {
            if (r_.stopped()) return;
            const size_t start = form_.open(member.number);
            form_.length_delimited(1, entry.key);
            field(members, member, 2, entry, Write::always);
            form_.close(start);
            keys.push_back(entry.key);
        }
        std::sort(keys.begin(), keys.end());
        repeats_map_key_ = repeats_map_key_ || std::adjacent_find(keys.begin(), keys.end()) != keys.end();
    }

    // Zero as the message sees it when it serialises itself: for a float or
    // double only +0.0, as -0.0 is written.
    template <class T>
    static bool is_zero(T value) {
        if constexpr (std::is_same_v<T, float>) return std::bit_cast<uint32_t>(value) == 0;
        if constexpr (std::is_same_v<T, double>) return std::bit_cast<uint64_t>(value) == 0;
        return value == T{};
    }

    template <class T>
    void number_field(const json::Node& node, Write write, int number, uint8_t* (*put)(int, T, uint8_t*)) {
        T value{};
        if (!r_.read(node, value) && write != Write::always) return;
        if (write == Write::when_not_zero && is_zero(value)) return;
        form_.put([&](uint8_t* at) { return put(number, value, at); });
    }

    void scalar(FieldDescriptor::Type type, int number, const json::Node& node, Write write) {
        using F = FieldDescriptor;
        using W = WireFormat;
        // Each is read as the reflective reading reads its C++ type.
        switch (type) {
            case F::TYPE_INT32: return number_field<int32_t>(node, write, number, &W::WriteInt32ToArray);
            case F::TYPE_SINT32: return number_field<int32_t>(node, write, number, &W::WriteSInt32ToArray);
            case F::TYPE_SFIXED32: return number_field<int32_t>(node, write, number, &W::WriteSFixed32ToArray);
            case F::TYPE_ENUM: return number_field<int32_t>(node, write, number, &W::WriteEnumToArray);
            case F::TYPE_INT64: return number_field<int64_t>(node, write, number, &W::WriteInt64ToArray);
            case F::TYPE_SINT64: return number_field<int64_t>(node, write, number, &W::WriteSInt64ToArray);
            case F::TYPE_SFIXED64: return number_field<int64_t>(node, write, number, &W::WriteSFixed64ToArray);
            case F::TYPE_UINT32: return number_field<uint32_t>(node, write, number, &W::WriteUInt32ToArray);
            case F::TYPE_FIXED32: return number_field<uint32_t>(node, write, number, &W::WriteFixed32ToArray);
            case F::TYPE_UINT64: return number_field<uint64_t>(node, write, number, &W::WriteUInt64ToArray);
            case F::TYPE_FIXED64: return number_field<uint64_t>(node, write, number, &W::WriteFixed64ToArray);
            case F::TYPE_FLOAT: return number_field<float>(node, write, number, &W::WriteFloatToArray);
            case F::TYPE_DOUBLE: return number_field<double>(node, write, number, &W::WriteDoubleToArray);
            case F::TYPE_BOOL: return number_field<bool>(node, write, number, &W::WriteBoolToArray);
            case F::TYPE_STRING:
                // As json::Reader::read reads a text, without the copy.
                if (!node.is_null() && r_.expect(node, json::Kind::string)) {
                    if (write == Write::when_not_zero && node.text.empty()) return;
                    return form_.length_delimited(number, node.text);
                }
                if (write == Write::always) form_.length_delimited(number, {});
                return;
            case F::TYPE_BYTES:
            {
                // Read over empty bytes, and stored whatever the reading found.
                std::string bytes;
                r_.read_bytes(node, bytes);
                if (write == Write::when_not_zero && bytes.empty()) return;
                return form_.length_delimited(number, bytes);
            }
            case F::TYPE_MESSAGE:
            case F::TYPE_GROUP: unsupported_ = true; return;  // proto3 has no groups
        }
    }

    json::Reader& r_;
    WireForm form_;
    bool unsupported_ = false;
    bool repeats_map_key_ = false;
};

}  // namespace

bool read_tag_json_by_wire_form(json::Reader& reader, const json::Node& value, Message& message,
                                const Descriptor& type, std::optional<std::string>& wire_form) {
    const bool known_empty = wire_form && wire_form->empty();
    if (!known_empty && message.ByteSizeLong() != 0) return false;
    const json::Reader before = reader;
    WireReader wire(reader);
    wire.message(type, value);
    if (!wire.unsupported()) {
        // A text read from JSON is UTF-8, so the parse does not fail; if it
        // did, the message is emptied and read again the other way.
        const std::string& bytes = wire.form().bytes();
        if (bytes.empty() || message.MergeFromString(bytes)) {
            if (wire.prints_as_message()) {
                wire_form = wire.take();
            } else {
                wire_form.reset();
            }
            return true;
        }
        message.Clear();
    }
    reader = before;
    return false;
}

}  // namespace nodra::schema
