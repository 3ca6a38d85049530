#pragma once

#include <climits>
#include <cstddef>
#include <optional>
#include <string>

#include <google/protobuf/message.h>

namespace nodra::schema {

// Merges `bytes`, a wire form written by reading tag JSON, into `message`,
// which is empty (and is left empty where it fails); false only where they
// are too long for the runtime to parse. They nest no deeper than the JSON
// they were written from, which its parser bounds, so the runtime's own bound
// on nesting is lifted for the few that nest deeper.
bool merge_wire_form(google::protobuf::Message& message, const std::string& bytes);

// The longest wire form the runtime parses.
constexpr size_t kMostWireForm = INT_MAX;

// A message together with its wire form where that is known: the bytes it
// was read from as tag JSON (schema/tag_json.h), which its text form prints
// instead of serialising the message (schema/text_form.h). A new one is empty
// and known to be, so that reading it need not ask the message whether it is.
// The message changes only together with its wire form, by reading, or
// through mutable_message(), which forgets the bytes, so they never tell of
// another message.
//
// Where reading kept the bytes, the message is made from them only when it is
// first asked for: an event whose identification is only logged, as most
// are, never builds it. Asking for the message may build it, so that is not
// a const call.
template <class M>
class WithWireForm {
public:
    const M& message() {
        catch_up();
        return message_;
    }

    // The message to change otherwise than by reading; its wire form is no longer known.
    M& mutable_message() {
        catch_up();
        wire_form_.reset();
        return message_;
    }

    // The message where it is made, or null where it is still to be made
    // from the bytes reading kept (never when they are not known).
    const M* message_if_made() const { return unread_ ? nullptr : &message_; }

    // The bytes the message was read from, or null where they are not known.
    const std::string* wire_form() const { return wire_form_ ? &*wire_form_ : nullptr; }

    // Calls read(message, wire form) for reading that changes both in step:
    // it either keeps the bytes it read in the wire form, leaving the message
    // as it found it, empty, or reads into the message and resets the form.
    template <class Read>
    void read_together(Read read) {
        catch_up();
        read(message_, wire_form_);
        unread_ = wire_form_ && !wire_form_->empty();
    }

private:
    // Makes the message from the bytes reading kept, if it has not been yet.
    void catch_up() {
        if (!unread_) return;
        merge_wire_form(message_, *wire_form_);  // fits: reading kept none too long
        unread_ = false;
    }

    M message_;
    bool unread_ = false;  // the message is still to be made from wire_form_
    std::optional<std::string> wire_form_{std::in_place};
};

}  // namespace nodra::schema
