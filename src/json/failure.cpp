/*
 * Builds Failure values and turns them into log lines. Each factory hands make() just the fields
 * its kind uses and leaves the others at their defaults. message() composes its line from kind,
 * position and path, except for the two kinds whose text was finished when they were built.
 */
#include "json/failure.h"

#include <utility>

namespace nodra::json {

namespace {

Failure make(Failure::Kind kind, size_t position = 0, std::string path = {}, std::string text = {}) {
    Failure failure;
    failure.kind = kind;
    failure.position = position;
    failure.path = std::move(path);
    failure.text = std::move(text);
    return failure;
}

}  // namespace

Failure Failure::syntax(size_t position) { return make(Kind::syntax, position); }
Failure Failure::early_end() { return make(Kind::early_end); }
Failure Failure::too_large() { return make(Kind::too_large); }
Failure Failure::empty() { return make(Kind::empty); }
Failure Failure::wrong_type(std::string path, size_t position) {
    return make(Kind::wrong_type, position, std::move(path));
}
Failure Failure::other(std::string text) { return make(Kind::other, 0, {}, std::move(text)); }

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Going byte by byte is sound for UTF-8, whose multi-byte sequences hold no quote or
        // backslash bytes. Control bytes such as a line feed pass through unchanged.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

Failure Failure::unknown_field(std::string_view key) {
    return make(Kind::unknown_field, 0, {}, std::string(kUnknownFieldPrefix) + quoted(key));
}

std::string Failure::message() const {
    switch (kind) {
        case Kind::syntax: return "json: syntax error at position " + std::to_string(position);
        case Kind::early_end: return "json: unexpected end of input";
        case Kind::too_large: return "json: input longer than the limit";
        case Kind::empty: return "json: no value";
        case Kind::wrong_type:
            // At the top the path is empty, so the message shows the field as "".
            return "json: wrong type for field " + quoted(path) + " at position " + std::to_string(position);
        case Kind::unknown_field:
        // Both leave the switch for the return below; with no default label, compilers can warn of
        // a kind that has no case.
        case Kind::other: break;
    }
    return text;
}

}  // namespace nodra::json
