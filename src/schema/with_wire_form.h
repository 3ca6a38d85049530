#pragma once

#include <optional>
#include <string>

namespace nodra::schema {

// A message together with its wire form where that is known: the bytes it
// was read from as tag JSON (schema/tag_json.h), which its text form prints
// instead of serialising the message (schema/text_form.h). A new one is empty
// and known to be, so that reading it need not ask the message whether it is.
// The message changes only together with its wire form, by reading, or
// through mutable_message(), which forgets the bytes, so they never tell of
// another message.
template <class M>
class WithWireForm {
public:
    const M& message() const { return message_; }

    // The message to change otherwise than by reading; its wire form is no longer known.
    M& mutable_message() {
        wire_form_.reset();
        return message_;
    }

    // The bytes the message was read from, or null where they are not known.
    const std::string* wire_form() const { return wire_form_ ? &*wire_form_ : nullptr; }

    // Calls change(message, wire form) for code that changes both in step.
    template <class Change>
    void change_together(Change change) {
        change(message_, wire_form_);
    }

private:
    M message_;
    std::optional<std::string> wire_form_{std::in_place};
};

}  // namespace nodra::schema
