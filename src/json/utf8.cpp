/*
 * Converts between UTF-8 bytes and code points, one sequence at a time. Decoding picks the length
 * from the lead byte, then checks and folds in the continuation bytes; each failure returns length
 * 1, so a loop that advances by the returned length keeps moving. Encoding chooses the byte count
 * from the code point's size alone and checks nothing, so surrogates and values above U+10FFFF are
 * the caller's to keep out.
 */
#include "json/utf8.h"

namespace nodra::json::utf8 {

namespace {

bool in(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

}  // namespace

Decoded decode(std::string_view text, size_t at) {
    // Past the end this gives 0, which no continuation range admits, so a sequence cut short fails
    // like a malformed one.
    auto byte = [&](size_t i) -> unsigned char { return at + i < text.size() ? text[at + i] : 0; };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    // The well-formed sequences of Unicode: the lead byte fixes the length and
    // the range of the second byte, which keeps out overlong forms, surrogates
    // and code points above U+10FFFF.
    size_t length = 0;
    unsigned char second_low = 0x80, second_high = 0xBF;
    char32_t bits = 0;
    if (in(lead, 0xC2, 0xDF)) {
        length = 2, bits = lead & 0x1F;
    } else if (in(lead, 0xE0, 0xEF)) {
        length = 3, bits = lead & 0x0F;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (in(lead, 0xF0, 0xF4)) {
        length = 4, bits = lead & 0x07;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return {kReplacement, 1};
    }
    if (!in(byte(1), second_low, second_high)) return {kReplacement, 1};
    for (size_t i = 1; i < length; ++i) {
        if (i > 1 && !in(byte(i), 0x80, 0xBF)) return {kReplacement, 1};
        // E2 82 AC goes from 0x2 to 0x82 to 0x20AC, six bits per step.
        bits = (bits << 6) | (byte(i) & 0x3F);
    }
    return {bits, length};
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace nodra::json::utf8
