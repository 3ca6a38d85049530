#pragma once

#include <google/protobuf/descriptor.h>

#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The members of a message type's tag JSON object, worked out once from the
// descriptor (see type_facts.h), for its writing and its reading.
namespace nodra::schema {

// The oneof's key and its members' names: the schema name with its first
// letter and each letter after an underscore upper-cased and the underscores
// dropped ("data" gives "Data", "sap_rfc" gives "SapRfc").
std::string upper_camel(std::string_view name);

// The fields in declaration order, except that a oneof is one member, where
// its first field is declared.
struct Members {
    enum class Shape { value, list, map, oneof };
    struct Member {
        Shape shape;
        const google::protobuf::FieldDescriptor* field;  // of a value, list or map
        const google::protobuf::OneofDescriptor* oneof;  // of a oneof
        // Of a value, list or map, so that reading need not ask the
        // descriptors, whose accessors pass a once-guard on every call: the
        // field's number, and the type of one value (of a map: of its values)
        // with the message type of a message value.
        int number;
        google::protobuf::FieldDescriptor::Type type;
        const google::protobuf::Descriptor* message_type;
        bool text_keys;  // of a map: keyed by text, as both schemas' maps are
        // Of a value: whether the message tells a zero value from none
        // (a message, a proto3 optional field); any other zero value is none.
        bool presence;
        // The members of message_type once asked for, when they last as long as these.
        mutable const Members* message_members = nullptr;
    };
    std::vector<std::string_view> keys;
    std::vector<Member> members;  // members[i] is written and read under keys[i]
    std::forward_list<std::string> oneof_keys;  // where the oneofs' keys point to

    explicit Members(const google::protobuf::Descriptor& type);

    // The members of a message value's type (see type_facts.h), kept with
    // `member` where both last for the thread.
    const Members& of_message(const Member& member, std::optional<Members>& scratch) const;

    const bool kept;  // by facts_of, for the thread
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;
};

}  // namespace nodra::schema
