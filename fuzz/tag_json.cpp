// Tag JSON reading of the identity's Identification and of the back-office
// query Filter (through its identifier shortcut). The first byte picks the
// message and whether unknown keys are refused or skipped; the rest is the
// text. Beyond crashes and sanitizer reports it checks that what was read
// writes as tag JSON that reads back, under the strict rule, into a message
// that writes the same text, and that a message that already holds
// something (unrecognised data, which reading leaves alone) reads the text
// as an empty one does: the walker stores into the two through different
// sinks. Where reading keeps the bytes the message was read from, they must
// print as the message does, as the debug log prints them in its place.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>

#include "Orvane/model/query.pb.h"
#include "Tamsel/model/identification.pb.h"
#include "check.h"
#include "json/parser.h"
#include "schema/tag_json.h"
#include "schema/text_form.h"

namespace {

using nodra::fuzz::require;
using nodra::json::UnknownKeys;

std::string failure_text(const std::optional<nodra::json::Failure>& failure) {
    return failure ? failure->text + " at " + failure->path + " " + std::to_string(failure->position) : "none";
}

void kept_wire_form_prints_alike(std::string_view text, const google::protobuf::Message& read,
                                 UnknownKeys unknown_keys) {
    const nodra::json::Parsed parsed = nodra::json::parse_text(text);
    if (parsed.failure) return;
    const std::unique_ptr<google::protobuf::Message> message(read.New());
    const google::protobuf::Descriptor& type = *message->GetDescriptor();
    nodra::json::Reader reader(unknown_keys);
    std::optional<std::string> wire_form;
    nodra::schema::read_tag_json(reader, parsed.value, *message, type, wire_form);
    if (reader.failure() || !wire_form) return;
    require(google::protobuf::util::MessageDifferencer::Equals(*message, read), "keeping the wire form reads alike",
            message->ShortDebugString() + " then " + read.ShortDebugString());
    std::string from_wire_form;
    std::string from_message;
    nodra::schema::append_text_form_of_wire_form(from_wire_form, *wire_form, type);
    nodra::schema::append_text_form(from_message, *message, type);
    require(from_wire_form == from_message, "the kept wire form prints as the message",
            from_wire_form + " then " + from_message);
}

void round_trip(std::string_view text, google::protobuf::Message& message, UnknownKeys unknown_keys) {
    const std::unique_ptr<google::protobuf::Message> holding(message.New());
    holding->GetReflection()->MutableUnknownFields(holding.get())->AddVarint(999, 1);
    const auto holding_failure = nodra::schema::read_tag_json(text, *holding, unknown_keys);
    holding->GetReflection()->MutableUnknownFields(holding.get())->Clear();
    const auto failure = nodra::schema::read_tag_json(text, message, unknown_keys);
    require(failure_text(failure) == failure_text(holding_failure), "a message holding something fails alike",
            failure_text(failure) + " then " + failure_text(holding_failure));
    if (failure) return;
    kept_wire_form_prints_alike(text, message, unknown_keys);
    require(google::protobuf::util::MessageDifferencer::Equals(message, *holding),
            "a message holding something reads alike", message.ShortDebugString() + " then " + holding->ShortDebugString());
    const std::optional<std::string> written = nodra::schema::write_tag_json(message);
    if (!written) return;  // a float that is NaN or infinite
    const std::unique_ptr<google::protobuf::Message> again(message.New());
    const auto again_failure = nodra::schema::read_tag_json(*written, *again, UnknownKeys::refuse);
    require(!again_failure, "what was written reads back", again_failure ? again_failure->text + " in " + *written : "");
    const std::optional<std::string> rewritten = nodra::schema::write_tag_json(*again);
    require(rewritten == written, "what was read back writes the same text", *written + " then " + rewritten.value_or("nothing"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const auto input = nodra::fuzz::pick_by_first_byte(data, size);
    if (!input) return -1;
    const UnknownKeys unknown_keys = input->pick & 2 ? UnknownKeys::skip : UnknownKeys::refuse;
    if (input->pick & 1) {
        Orvane::model::Filter filter;
        round_trip(input->rest, filter, unknown_keys);
    } else {
        Tamsel::model::Identification identification;
        round_trip(input->rest, identification, unknown_keys);
    }
    return 0;
}
