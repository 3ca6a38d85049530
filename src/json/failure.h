#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nodra::json {

inline constexpr std::string_view kUnknownFieldPrefix = "json: unknown field ";

// `text` in double quotes with a backslash before any double quote or
// backslash, as a failure's message shows a key or a field's path.
std::string quoted(std::string_view text);

// Why a JSON value could not be read, in enough detail for a caller to
// classify it and build its own message.
struct Failure {
    enum class Kind {
        syntax,         // malformed JSON
        early_end,      // the text ended inside the value
        too_large,      // the held bytes ended inside the value and the body went on past them
        empty,          // no value at all: nothing but blanks
        wrong_type,     // a value of the wrong JSON type, or out of range, for its field
        unknown_field,  // a key that matches no field
        other,          // a value's own reader refused it (base64, a custom reader)
    };

    Kind kind = Kind::other;
    // syntax: the 1-based index of the byte where the error was found.
    // wrong_type: the number of bytes up to and including the end of the
    // value, or of its opening bracket for an object or array.
    size_t position = 0;
    // wrong_type: the declared keys from the top record down to the field,
    // joined by "."; empty at the top.
    std::string path;
    // unknown_field: kUnknownFieldPrefix and the key as sent, quoted().
    // other: the reason.
    std::string text;

    static Failure syntax(size_t position);
    static Failure early_end();
    static Failure too_large();
    static Failure empty();
    static Failure wrong_type(std::string path, size_t position);
    static Failure unknown_field(std::string_view key);
    static Failure other(std::string text);

    // A one-line description for logs.
    std::string message() const;
};

}  // namespace nodra::json
