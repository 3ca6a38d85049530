#pragma once

#include <google/protobuf/message.h>

#include <optional>
#include <string>

#include "json/node.h"
#include "json/reader.h"

namespace nodra::schema {

// Tag JSON read into an empty message the cheap way: the value is written in
// the message's wire form, which the message then parses with its own
// generated code, instead of storing each value through reflection. What the
// reader records (faults, their order and paths) is the same as for
// read_tag_json, and so is the message, as an empty message holds no list,
// bytes or member that a later value would be read over or that null would
// clear. Where that is not so, this returns false and leaves `reader` and
// `message` as they were: the message is not empty, a member is given twice in
// one object, or a back-office Filter (which has a reading of its own) is met.
// `type` is the message's descriptor. Where it reads the message, the bytes
// the message parsed go to `wire_form`, unless a map's key is given twice,
// which resets it: the message's fields in number order, none empty that the
// message would not write, as the message serialises itself but for the
// order of map entries and lists not packed. A message whose wire form is
// known to be empty is not asked whether it is empty.
bool read_tag_json_by_wire_form(json::Reader& reader, const json::Node& value, google::protobuf::Message& message,
                                const google::protobuf::Descriptor& type, std::optional<std::string>& wire_form);

}  // namespace nodra::schema
