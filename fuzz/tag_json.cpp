// Tag JSON reading of the identity's Identification and of the back-office
// query Filter (through its identifier shortcut). The first byte picks the
// message and whether unknown keys are refused or skipped; the rest is the
// text. Beyond crashes and sanitizer reports it checks that what was read
// writes as tag JSON that reads back, under the strict rule, into a message
// that writes the same text, and that a message that already holds
// something (unrecognised data, which reading leaves alone) reads the text
// as an empty one does: the two are read in different ways.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>

#include "Orvane/model/query.pb.h"
#include "Tamsel/model/identification.pb.h"
#include "check.h"
#include "schema/tag_json.h"

namespace {

using nodra::fuzz::require;
using nodra::json::UnknownKeys;

std::string failure_text(const std::optional<nodra::json::Failure>& failure) {
    return failure ? failure->text + " at " + failure->path + " " + std::to_string(failure->position) : "none";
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
