#include "camera/plate_event.h"

#include <string_view>

namespace nodra::camera {
namespace {

bool in_range(unsigned byte, unsigned low, unsigned high) { return byte >= low && byte <= high; }

// The length of the well-formed UTF-8 sequence that starts at text[at], or 0
// when none does. Written out by hand because an invalid sequence must be
// replaced byte by byte, which decoders that replace a maximal invalid part
// at once do not give. The bounds are those of Unicode's table of
// well-formed sequences: no overlong forms, no surrogates, nothing past
// U+10FFFF.
size_t utf8_sequence_length(std::string_view text, size_t at) {
    auto byte = [&](size_t offset) -> unsigned {
        return at + offset < text.size() ? static_cast<unsigned char>(text[at + offset]) : 0x100;
    };
    const unsigned lead = byte(0);
    if (lead < 0x80) return 1;
    if (in_range(lead, 0xC2, 0xDF)) return in_range(byte(1), 0x80, 0xBF) ? 2 : 0;
    if (in_range(lead, 0xE0, 0xEF)) {
        const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned high = lead == 0xED ? 0x9F : 0xBF;
        return in_range(byte(1), low, high) && in_range(byte(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in_range(lead, 0xF0, 0xF4)) {
        const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
        return in_range(byte(1), low, high) && in_range(byte(2), 0x80, 0xBF) && in_range(byte(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

void append_escaped_ascii(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '<': out += "\\u003c"; return;
        case '>': out += "\\u003e"; return;
        case '&': out += "\\u0026"; return;
    }
    if (c < 0x20) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        return;
    }
    out += static_cast<char>(c);
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr std::string_view kLineSeparator = "\xE2\x80\xA8", kParagraphSeparator = "\xE2\x80\xA9";
    out += '"';
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8_sequence_length(text, at);
        const std::string_view sequence = text.substr(at, length);
        if (length == 0) {
            out += "\\ufffd";
            at += 1;
            continue;
        }
        if (length == 1) {
            append_escaped_ascii(out, static_cast<unsigned char>(text[at]));
        } else if (sequence == kLineSeparator) {
            out += "\\u2028";
        } else if (sequence == kParagraphSeparator) {
            out += "\\u2029";
        } else {
            out += sequence;
        }
        at += length;
    }
    out += '"';
}

}  // namespace

std::string plate_event_json(const PlateEvent& event) {
    // std::map orders std::string keys by their bytes (char_traits<char>
    // compares as unsigned char), which is the order the object needs.
    std::string out = "{";
    for (const auto& [key, value] : event) {
        if (out.size() > 1) out += ',';
        append_json_string(out, key);
        out += ':';
        append_json_string(out, value);
    }
    out += '}';
    return out;
}

}  // namespace nodra::camera
