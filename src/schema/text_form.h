#pragma once

#include <concepts>
#include <string>

#include <google/protobuf/message.h>

namespace nodra::schema {

// One line of protobuf text format for people, e.g. for the debug log: the set fields in declaration order, map
// entries in key order; "<nil>" for an absent message and "" for one with nothing set. Credential secrets (every
// Tamsel.model.Password.password, and Tamsel.model.Tag.number of a PIN tag) are shown as "***" at any depth;
// `message` itself is left untouched. The spacing is not meant to be read back. Text fields hold UTF-8, as all text
// read from JSON does: the runtime logs a complaint about one that does not when the message is serialised.
std::string text_form(const google::protobuf::Message* message);

// The text form appended to `out`.
void append_text_form(std::string& out, const google::protobuf::Message* message);

// The text form of `message`, whose descriptor is `type`, appended to `out`.
void append_text_form(std::string& out, const google::protobuf::Message& message,
                      const google::protobuf::Descriptor& type);

// The same for a message of a generated type, whose descriptor is looked up
// once instead of on every call (the lookup passes a once-guard each time).
template <class M>
    requires(std::derived_from<M, google::protobuf::Message> && !std::same_as<M, google::protobuf::Message>)
void append_text_form(std::string& out, const M* message) {
    static const google::protobuf::Descriptor* const type = M::descriptor();
    if (!message) return append_text_form(out, static_cast<const google::protobuf::Message*>(nullptr));
    append_text_form(out, *message, *type);
}

}  // namespace nodra::schema
