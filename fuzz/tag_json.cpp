// Tag JSON reading of the identity's Identification and of the back-office
// query Filter (through its identifier shortcut). The first byte picks the
// message and whether unknown keys are refused or skipped; the rest is the
// text. Beyond crashes and sanitizer reports it checks that what was read
// writes as tag JSON that reads back, under the strict rule, into a message
// that writes the same text.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Orvane/model/query.pb.h"
#include "Tamsel/model/identification.pb.h"
#include "check.h"
#include "schema/tag_json.h"

namespace {

using nodra::fuzz::require;
using nodra::json::UnknownKeys;

void round_trip(std::string_view text, google::protobuf::Message& message, UnknownKeys unknown_keys) {
    if (nodra::schema::read_tag_json(text, message, unknown_keys)) return;
    const std::optional<std::string> written = nodra::schema::write_tag_json(message);
    if (!written) return;  // a float that is NaN or infinite
    const std::unique_ptr<google::protobuf::Message> again(message.New());
    const auto failure = nodra::schema::read_tag_json(*written, *again, UnknownKeys::refuse);
    require(!failure, "what was written reads back", failure ? failure->text + " in " + *written : "");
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
