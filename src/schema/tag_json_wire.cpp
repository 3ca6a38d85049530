/*
 * Merges written wire bytes into a message and, once a member repeats, moves an object's bytes
 * into a message that reflection can read over.
 */
#include "schema/tag_json_wire.h"

#include <climits>

namespace nodra::schema {

bool merge_wire_form(google::protobuf::Message& message, const std::string& bytes) {
    if (message.MergeFromString(bytes)) return true;
    // A failed parse may leave part of the bytes merged, and the second try, made without the
    // usual nesting limit, would add those list elements again.
    message.Clear();
    if (bytes.size() > kMostWireForm) return false;
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                              static_cast<int>(bytes.size()));
    in.SetRecursionLimit(INT_MAX);
    return message.MergeFromCodedStream(&in);
}

void WireSink::read_over(Object& object, size_t i, const json::Node& value) {
    // Done at the first repeat only: the object's records leave the form here, later members go to
    // this message, and end_object appends it in their place.
    if (!object.read_over) {
        object.read_over.reset(message_.GetReflection()->GetMessageFactory()->GetPrototype(object.type)->New());
        keep_ = false;
        if (!merge_wire_form(*object.read_over, form_.cut(object.content))) r_.stop(too_long());
    }
    ReflectionSink sink;
    TagJsonWalker<ReflectionSink>(r_, sink).member(ReflectionSink::Target(*object.read_over), *object.members, i, value);
}

std::string WireForm::cut(size_t from) {
    std::string records = bytes_.substr(from);
    bytes_.resize(from);
    return records;
}

}  // namespace nodra::schema
