#pragma once

#include <cstddef>
#include <forward_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <new>

#include "json/failure.h"
#include "json/node.h"

// Reading JSON text into nodes. The whole value is checked before any of it
// is used, so a syntax error anywhere wins over what a record would make of an
// earlier part. Our own parser rather than a library's: the byte positions of
// its failures, and which of "early end", "too large" and "empty" a cut-short
// text is, are what callers report to peers.
namespace nodra::json {

// Containers nested deeper than this are a syntax error at the opening bracket
// that goes too deep; it bounds the node tree, and so the recursion of the
// record readers that walk it.
inline constexpr size_t kMaxDepth = 10000;

// What the nodes of a parsed text point into: a copy of the text (unless it
// is read in place), the decoded strings that differ from it, and every node
// below the top one.
// Moving it keeps all of these where they are.
class Document {
public:
    Document() = default;
    Document(Document&&) = default;
    Document& operator=(Document&&) = default;

private:
    friend class Reading;  // the parser
    // The parser fills the block of nodes by copying them into raw memory.
    struct FreeBlock {
        void operator()(Node* block) const { ::operator delete(block); }
    };
    std::unique_ptr<char[]> text_;
    std::unique_ptr<Node[], FreeBlock> nodes_;
    std::forward_list<std::string> decoded_;
};

// The first value of a text, or why there is none. The nodes are one block
// of memory rather than a tree of allocations: every request body is read
// this way.
struct Parsed {
    Node value;                      // set when there is no failure; value.end is the offset just past it
    std::optional<Failure> failure;  // syntax, early_end, too_large or empty
    Document document;               // what `value` and the nodes below it point into
};

// Where the nodes of a parsed text point: into a copy the Document owns, or
// into the text itself, which the caller then keeps unchanged for as long as
// the nodes are used. A body read while it is held saves the copy.
enum class Text { copied, in_place };

// Reads the first value of `held`, the bytes of a body held so far. Blanks,
// tabs, carriage returns and line feeds around the value are skipped.
// `body_went_on` says the body has more bytes than `held` (a size limit was
// reached): then a value that `held` does not finish is too_large rather than
// early_end, and so is a number, string or literal at the top that ends
// exactly at the end of `held`, since it might go on.
Parsed parse(std::string_view held, bool body_went_on, Text text = Text::copied);

// Whether anything follows the first value, which ended at offset `from`:
// false only when the rest of `held` is blanks and the body did not go on.
bool has_more(std::string_view held, size_t from, bool body_went_on);

// Reads a whole text that holds one value: anything after it but blanks is a
// syntax error at its first byte.
Parsed parse_text(std::string_view text);

}  // namespace nodra::json
