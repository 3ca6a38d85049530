// The escaping of log record texts. Beyond crashes and sanitizer reports it
// checks that the escaped text, undone by JSON's own rules, gives the text
// back, and keeps a record one line of JSON: no raw control byte (line feed
// and carriage return among them), double quote or lone backslash, and no
// raw apostrophe or "<".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "core/log.h"

namespace {

using nodra::fuzz::require;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes a JSON string's contents stand for, or nothing when they are not
// a string's contents (a raw quote, a broken escape). A \u escape must stand
// for one byte, as every escape the log writes does.
std::optional<std::string> unescape(std::string_view escaped) {
    std::string out;
    for (size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\'' || c == '<') return std::nullopt;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i == escaped.size()) return std::nullopt;
        switch (escaped[i]) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                if (i + 4 >= escaped.size()) return std::nullopt;
                int value = 0;
                for (size_t k = 1; k <= 4; ++k) {
                    const int digit = hex_value(escaped[i + k]);
                    if (digit < 0) return std::nullopt;
                    value = value * 16 + digit;
                }
                if (value > 0x7f) return std::nullopt;
                out.push_back(static_cast<char>(value));
                i += 4;
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string escaped = "prefix ";
    nodra::log::append_escaped(escaped, text);
    require(escaped.starts_with("prefix "), "escaping appends");
    const std::optional<std::string> back = unescape(std::string_view(escaped).substr(7));
    require(back.has_value(), "the escaped text is a JSON string's contents on one line", escaped);
    require(*back == text, "unescaped, it is the text again", escaped);
    return 0;
}
