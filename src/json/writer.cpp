/*
 * Writes JSON strings and numbers onto the end of a caller's buffer. Strings are walked byte by
 * byte while ASCII and through the UTF-8 decoder otherwise, with sequences that need no escape
 * copied unchanged. Numbers are first formatted in scientific form, then either kept so with a
 * tidied exponent or laid out again from their digits in plain notation, depending on magnitude.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>

#include "core/digits.h"
#include "json/utf8.h"

namespace nodra::json {

namespace {

void append_u_escape(std::string& out, char32_t cp) {
    out.append("\\u");
    // Four digits reach only U+FFFF, which is enough here: the callers pass ASCII, U+2028, U+2029
    // or U+FFFD.
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex_digit(static_cast<unsigned>(cp >> shift)));
}

// Lays out the shortest digits of a number, given in std::to_chars's
// scientific form ("d.ddde+XX"), in plain notation with zeros added as needed.
void append_plain(std::string& out, std::string_view scientific) {
    const size_t e_at = scientific.find('e');
    std::string_view exponent_text = scientific.substr(e_at + 1);
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);  // from_chars takes no plus sign
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    std::string_view mantissa = scientific.substr(0, e_at);
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits(mantissa.substr(0, 1));
    if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // skip the point
    const int count = static_cast<int>(digits.size());
    if (exponent < 0) {
        // 1.5e-06 needs 6 - 1 = 5 zeros after the point: 0.0000015.
        out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
    } else if (exponent + 1 >= count) {
        // 1.5e+03 has two digits and needs four before the point, so two zeros follow: 1500.
        out.append(digits).append(static_cast<size_t>(exponent + 1 - count), '0');
    } else {
        // 1.2345e+02 takes three digits before the point: 123.45.
        out.append(digits, 0, static_cast<size_t>(exponent + 1)).push_back('.');
        out.append(digits, static_cast<size_t>(exponent + 1));
    }
}

template <class T>
bool append_floating(std::string& out, T value) {
    if (!std::isfinite(value)) return false;
    char buf[64];
    // The shortest digits depend on T, so a float 0.1 stays 0.1 instead of showing its extra
    // double digits. The longest such form of a double has 24 characters, so the buffer cannot run
    // out.
    const char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    const std::string_view scientific(buf, static_cast<size_t>(end - buf));
    const T magnitude = std::abs(value);
    // Zero is below the lower limit but belongs in plain notation, hence the separate test.
    if (magnitude != 0 && (magnitude < T(1e-6) || magnitude >= T(1e21))) {
        // Exponents come with at least two digits; a negative one loses its
        // leading zero ("1e-07" becomes "1e-7"), a positive one keeps its form.
        const size_t n = scientific.size();
        // 1e-10 and 1e-100 fail this test and stay as they are.
        if (n >= 4 && scientific[n - 4] == 'e' && scientific[n - 3] == '-' && scientific[n - 2] == '0') {
            out.append(scientific.substr(0, n - 2)).push_back(scientific[n - 1]);
        } else {
            out.append(scientific);
        }
        return true;
    }
    append_plain(out, scientific);
    return true;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    out.push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out.append("\\\""); break;
                case '\\': out.append("\\\\"); break;
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                case '<':
                case '>':
                case '&': append_u_escape(out, c); break;
                default:
                    if (c < 0x20) {
                        append_u_escape(out, c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        const utf8::Decoded d = utf8::decode(text, i);
        // A U+FFFD written out in the text has length 3, so it is copied like other characters.
        if (d.bad() || d.code_point == 0x2028 || d.code_point == 0x2029) {
            append_u_escape(out, d.code_point);
        } else {
            out.append(text.substr(i, d.length));
        }
        i += d.length;
    }
    out.push_back('"');
}

bool append_number(std::string& out, double value) { return append_floating(out, value); }
bool append_number(std::string& out, float value) { return append_floating(out, value); }

}  // namespace nodra::json
