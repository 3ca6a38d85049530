#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace nodra::json {

enum class Kind { null, boolean, number, string, array, object };

struct Member;

// One well-formed JSON value with where it lies in the text it was read from.
struct Node {
    Kind kind = Kind::null;
    size_t start = 0;  // offset of the value's first byte
    size_t end = 0;    // offset just past its last byte
    bool boolean = false;
    // A string's decoded text (UTF-8), or a number's literal exactly as written.
    std::string text;
    std::vector<Node> items;      // array elements
    std::vector<Member> members;  // object members, in document order, repeated keys included

    bool is_null() const { return kind == Kind::null; }
};

struct Member {
    std::string key;  // decoded
    Node value;
};

}  // namespace nodra::json
