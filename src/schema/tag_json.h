#pragma once

#include <google/protobuf/message.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "json/failure.h"
#include "json/node.h"
#include "json/reader.h"
#include "schema/with_wire_form.h"

// Tag JSON: the JSON form of schema messages that ride inside terminal
// messages. Member names are the schema field names exactly as declared; the
// one oneof is the member "Data". Works on any message through reflection.
namespace nodra::schema {

// The message as tag JSON: fields in declaration order, each left out when it
// is empty (0, false, empty text or bytes, enumeration 0, an absent message,
// an empty list or map); bytes in padded base64, enumerations and 64-bit
// integers as plain numbers, map members in byte order of their keys, a oneof
// as "Data": null or {"Member": {...}}. Unrecognised data is never written.
// Fails only on a float or double that is NaN or infinite.
std::optional<std::string> write_tag_json(const google::protobuf::Message& message);

// Reads a JSON value into `message`, under `reader`'s unknown-key rule and
// below its field path; faults land in the reader, so a record that holds a
// schema message reads it with this under the message's key. null leaves the
// message as it is. A back-office Filter of the generated type, here or
// anywhere below, goes through the identifier shortcut (schema/filter.h).
void read_tag_json(json::Reader& reader, const json::Node& value, google::protobuf::Message& message);

// The same for `message`, whose descriptor is `type`.
void read_tag_json(json::Reader& reader, const json::Node& value, google::protobuf::Message& message,
                   const google::protobuf::Descriptor& type);

// The same for a message of a generated type, whose descriptor is looked up
// once instead of on every read (the lookup passes a once-guard each time).
template <class M>
    requires(std::derived_from<M, google::protobuf::Message> && !std::same_as<M, google::protobuf::Message>)
void read_tag_json(json::Reader& reader, const json::Node& value, M& message) {
    static const google::protobuf::Descriptor* const type = M::descriptor();
    read_tag_json(reader, value, message, *type);
}

// The same, where `wire_form` is the message's wire form if it is known (a
// new message's is empty), as WithWireForm keeps it: kept as the bytes the
// message was read from where those print as the message does (see
// tag_json_wire.h), reset otherwise. Where they are kept, `message` is left
// empty, to be made from them (merge_wire_form) when it is needed.
void read_tag_json(json::Reader& reader, const json::Node& value, google::protobuf::Message& message,
                   const google::protobuf::Descriptor& type, std::optional<std::string>& wire_form);

// The same for a message kept with its wire form.
template <class M>
    requires(std::derived_from<M, google::protobuf::Message> && !std::same_as<M, google::protobuf::Message>)
void read_tag_json(json::Reader& reader, const json::Node& value, WithWireForm<M>& message) {
    static const google::protobuf::Descriptor* const type = M::descriptor();
    message.read_together([&](M& m, std::optional<std::string>& wire_form) {
        read_tag_json(reader, value, m, *type, wire_form);
    });
}

// Reads the JSON text of one value into `message`. On failure the message may
// hold part of the text.
std::optional<json::Failure> read_tag_json(std::string_view text, google::protobuf::Message& message,
                                           json::UnknownKeys unknown_keys);

}  // namespace nodra::schema
