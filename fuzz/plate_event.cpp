// The plate event writer. The input gives the event's keys and values.
// Beyond crashes and sanitizer reports it checks that the text is one JSON
// object that the service's own strict reader parses, with the event's keys
// in byte order, each value read back as written when it was valid UTF-8,
// and no raw control byte or HTML-sensitive character anywhere.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "camera/plate_event.h"
#include "check.h"
#include "json/parser.h"
#include "json/utf8.h"

namespace {

using nodra::fuzz::require;

bool is_valid_utf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const auto decoded = nodra::json::utf8::decode(text, at);
        if (decoded.bad()) return false;
        at += decoded.length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    nodra::camera::PlateEvent event;
    while (input.remaining_bytes() > 0 && event.size() < 8) {
        std::string key = input.ConsumeRandomLengthString(32);
        event[key] = input.ConsumeRandomLengthString(256);
    }
    const std::string text = nodra::camera::plate_event_json(event);

    for (unsigned char c : text) {
        require(c >= 0x20 && c != '<' && c != '>' && c != '&', "no raw control byte or HTML-sensitive character", text);
    }
    const nodra::json::Parsed parsed = nodra::json::parse_text(text);
    require(!parsed.failure, "the event is JSON", text);
    require(parsed.value.kind == nodra::json::Kind::object, "the event is an object", text);
    const auto members = parsed.value.members();
    require(members.size() == event.size(), "one member per key", text);
    auto entry = event.begin();
    for (const auto& member : members) {
        if (is_valid_utf8(entry->first)) require(member.key == entry->first, "keys read back, in byte order", text);
        if (is_valid_utf8(entry->second)) require(member.text == entry->second, "values read back", text);
        ++entry;
    }
    return 0;
}
