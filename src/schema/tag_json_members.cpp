/*
 * Lays out a message type's fields as the parallel keys and members that tag JSON is written and
 * read by, settling names, shapes and value types in one pass over the descriptor.
 */
#include "schema/tag_json_members.h"

#include "schema/type_facts.h"

namespace nodra::schema {

using google::protobuf::FieldDescriptor;

// Only ASCII a to z are changed, and a digit uses up the word start: "user_2fa" gives "User2fa".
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

Members::Members(const google::protobuf::Descriptor& type)
    : kept(facts_kept(type)) {
    for (int i = 0; i < type.field_count(); ++i) {
        const FieldDescriptor* f = type.field(i);
        // The synthetic oneof of a proto3 optional field is not a real one, so such a field stays
        // a plain value.
        if (const google::protobuf::OneofDescriptor* oneof = f->real_containing_oneof()) {
            if (oneof->field(0) != f) continue;
            // The keys are views, and a forward_list does not move its strings as it grows.
            keys.push_back(oneof_keys.emplace_front(upper_camel(oneof->name())));
            members.push_back({Shape::oneof, nullptr, oneof, 0, FieldDescriptor::TYPE_MESSAGE, nullptr, false, false, nullptr});
            continue;
        }
        keys.push_back(f->name());
        // A map member takes its type from the map's values but keeps the map field's own number.
        const FieldDescriptor* value = f->is_map() ? f->message_type()->map_value() : f;
        members.push_back({f->is_map() ? Shape::map : f->is_repeated() ? Shape::list : Shape::value, f, nullptr,
                           f->number(), value->type(),
                           value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE ? value->message_type() : nullptr,
                           f->is_map() && f->message_type()->map_key()->cpp_type() == FieldDescriptor::CPPTYPE_STRING,
                           f->has_presence(), nullptr});
    }
}

// Only for members with message values, as message_type is null for others.
const Members& Members::of_message(const Member& member, std::optional<Members>& scratch) const {
    return field_type_facts(*member.message_type, kept, member.message_members, scratch);
}

}  // namespace nodra::schema
