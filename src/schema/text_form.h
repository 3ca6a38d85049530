#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace nodra::schema {

// One line of protobuf text format for people, e.g. for the debug log: the set fields in declaration order, map
// entries in key order; "<nil>" for an absent message and "" for one with nothing set. Credential secrets (every
// Tamsel.model.Password.password, and Tamsel.model.Tag.number of a PIN tag) are shown as "***" at any depth;
// `message` itself is left untouched. The spacing is not meant to be read back. Text fields hold UTF-8, as all text
// read from JSON does: the runtime logs a complaint about one that does not when the message is serialised.
std::string text_form(const google::protobuf::Message* message);

}  // namespace nodra::schema
