#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "schema/with_wire_form.h"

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

// The text form of the message of `type` whose wire form is `bytes`, as the
// message serialises itself or as reading its tag JSON kept it.
void append_text_form_of_wire_form(std::string& out, std::string_view bytes, const google::protobuf::Descriptor& type);

// The same for a message of a generated type, whose descriptor is looked up
// once instead of on every call (the lookup passes a once-guard each time).
template <class M>
    requires(std::derived_from<M, google::protobuf::Message> && !std::same_as<M, google::protobuf::Message>)
void append_text_form(std::string& out, const M* message) {
    static const google::protobuf::Descriptor* const type = M::descriptor();
    if (!message) return append_text_form(out, static_cast<const google::protobuf::Message*>(nullptr));
    append_text_form(out, *message, *type);
}

// The text form of a message kept with its wire form, printed from the bytes
// it was read from where they are known.
template <class M>
    requires(std::derived_from<M, google::protobuf::Message> && !std::same_as<M, google::protobuf::Message>)
void append_text_form(std::string& out, const WithWireForm<M>& message) {
    static const google::protobuf::Descriptor* const type = M::descriptor();
    if (const std::string* bytes = message.wire_form()) return append_text_form_of_wire_form(out, *bytes, *type);
    append_text_form(out, *message.message_if_made(), *type);
}

}  // namespace nodra::schema
