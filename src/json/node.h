#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nodra::json {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// One well-formed JSON value with where it lies in the text it was read
// from. Its texts and children belong to the Parsed result it came from
// (see parser.h) and live as long as that.
struct Node {
    Kind kind = Kind::null;
    bool boolean = false;

private:
    friend class Reading;  // the parser
    // A container's number of children, in the bytes after the two above
    // that would otherwise be padding: a node takes 64 bytes.
    std::uint64_t child_count_ : 48 = 0;

public:
    size_t start = 0;  // offset of the value's first byte
    size_t end = 0;    // offset just past its last byte
    // A string's decoded text (UTF-8), or a number's literal exactly as written.
    std::string_view text;
    // For a member of an object: its key, decoded.
    std::string_view key;

    // Array elements.
    std::span<const Node> items() const { return kind == Kind::array ? children() : std::span<const Node>(); }
    // Object members, each with its key, in document order, repeated keys included.
    std::span<const Node> members() const { return kind == Kind::object ? children() : std::span<const Node>(); }

    bool is_null() const { return kind == Kind::null; }

private:
    std::span<const Node> children() const { return {children_, static_cast<size_t>(child_count_)}; }
    const Node* children_ = nullptr;  // the first child, in the document's block of nodes
};
static_assert(sizeof(void*) != 8 || sizeof(Node) == 64);

}  // namespace nodra::json
