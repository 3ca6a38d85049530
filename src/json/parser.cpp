#include "json/parser.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <forward_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/byte_scan.h"
#include "core/digits.h"
#include "json/utf8.h"

namespace nodra::json {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_high_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low_surrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

size_t skip_blanks(std::string_view text, size_t from) {
    // Request bodies are mostly written without blanks: a byte above ' ',
    // which is no blank, ends the skip with one test.
    while (from < text.size() && static_cast<unsigned char>(text[from]) <= ' ' && is_blank(text[from])) ++from;
    return from;
}

// The steps below read one token of `in` from `pos`. Each either leaves
// `pos` just past what it read and returns true, or leaves it at the byte
// that breaks the grammar, or at the end of the text when the text ends
// first, and returns false. They take the text by value: a copy in
// registers, which the stores into nodes cannot be assumed to change. The
// steps of the reading loop are inlined into it, so that its cursor, whose
// address they take, stays in a register too.

// Skips blanks and tells whether the byte after them is `c`. Compact text,
// the usual kind, has `c` at once, and that is tested first.
[[gnu::always_inline]] inline bool next_is(std::string_view in, size_t& pos, char c) {
    if (pos < in.size() && in[pos] == c) return true;
    pos = skip_blanks(in, pos);
    return pos < in.size() && in[pos] == c;
}

// The end of the run of printable ASCII other than '"' and '\\' from `from`.
// Strings are mostly shorter than a block of sixteen bytes, so one block test
// usually finds the end; the last block of a text is the one that ends with
// it, its lanes before `from` dropped, so that strings near the end need no
// slower tail. A text shorter than a block is scanned by words. Inlined:
// most strings are a few bytes long, and a call for each would cost about as
// much as the scan itself.
[[gnu::always_inline]] inline size_t plain_run(std::string_view in, size_t from) {
    const auto may_end = [](auto w) {
        using namespace byte_scan;
        return lanes_below(w, 0x20) | lanes_high(w) | lanes_equal(w, '"') | lanes_equal(w, '\\');
    };
#if defined(__SSE2__)
    // The lanes of the bytes that end the run, exactly. Compared as signed,
    // the bytes from 0x80 up are below zero, so that one test finds them and
    // the control bytes.
    const auto ends_at = [&](size_t at) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + at));
        const __m128i ends = _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                                          _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                                       _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
        return static_cast<unsigned>(_mm_movemask_epi8(ends));
    };
    // Most strings end within the block at their start.
    if (from + 16 <= in.size()) {
        if (const unsigned ends = ends_at(from); ends != 0) return from + std::countr_zero(ends);
        from += 16;
    }
    if (in.size() >= 16) {
        const size_t last = in.size() - 16;
        for (; from <= last; from += 16) {
            if (const unsigned ends = ends_at(from); ends != 0) return from + std::countr_zero(ends);
        }
        const unsigned ends = ends_at(last) >> (from - last);
        return ends != 0 ? from + std::countr_zero(ends) : in.size();
    }
#endif
    const auto ends = [](unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; };
    return byte_scan::find_stop(in, from, may_end, ends);
}

// Four hex digits after the 'u' at `pos`, into `out`.
bool hex4(std::string_view in, size_t& pos, char32_t& out) {
    ++pos;
    for (int i = 0; i < 4; ++i, ++pos) {
        if (pos == in.size()) return false;
        const int digit = hex_digit_value(in[pos]);
        if (digit < 0) return false;
        out = out * 16 + static_cast<char32_t>(digit);
    }
    return true;
}

// The low surrogate of a complete "\uXXXX" escape at `pos`, or 0.
char32_t low_surrogate_escape_at(std::string_view in, size_t pos) {
    if (in.size() - pos < 6 || in[pos] != '\\' || in[pos + 1] != 'u') return 0;
    char32_t cp = 0;
    for (size_t i = pos + 2; i < pos + 6; ++i) {
        const int digit = hex_digit_value(in[i]);
        if (digit < 0) return 0;
        cp = cp * 16 + static_cast<char32_t>(digit);
    }
    return is_low_surrogate(cp) ? cp : 0;
}

// "\uXXXX" from its 'u', appended to `out`. A high surrogate followed at once
// by a low surrogate escape makes one code point; a surrogate on its own is
// U+FFFD.
bool unicode_escape(std::string_view in, size_t& pos, std::string& out) {
    char32_t cp = 0;
    if (!hex4(in, pos, cp)) return false;
    if (is_high_surrogate(cp)) {
        const char32_t low = low_surrogate_escape_at(in, pos);
        cp = low != 0 ? 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00) : utf8::kReplacement;
        if (low != 0) pos += 6;
    } else if (is_low_surrogate(cp)) {
        cp = utf8::kReplacement;
    }
    utf8::append(out, cp);
    return true;
}

// An escape from its backslash, appended to `out`.
bool escape(std::string_view in, size_t& pos, std::string& out) {
    ++pos;
    if (pos == in.size()) return false;
    switch (const char c = in[pos]) {
        case '"':
        case '\\':
        case '/': out.push_back(c); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': return unicode_escape(in, pos, out);
        default: return false;
    }
    ++pos;
    return true;
}

// Where a step that is not inlined ended, and whether it read what it should.
struct Step {
    bool ok;
    size_t pos;
};

// The rest of a string from `begin` that needs decoding, or is cut off, from
// `stop`, the first byte that is not plain ASCII. The decoded text is kept in
// `decoded`, and `out` views it.
[[gnu::noinline]] Step decoded_string(std::string_view in, size_t begin, size_t stop,
                                      std::forward_list<std::string>& decoded, std::string_view& out) {
    size_t pos = stop;
    std::string text(in.substr(begin, pos - begin));
    for (;;) {
        if (pos == in.size()) return {false, pos};
        const auto c = static_cast<unsigned char>(in[pos]);
        if (c == '"') break;
        if (c < 0x20) return {false, pos};
        if (c == '\\') {
            if (!escape(in, pos, text)) return {false, pos};
        } else if (c >= 0x80) {
            const utf8::Decoded d = utf8::decode(in, pos);
            if (d.bad()) {
                utf8::append(text, utf8::kReplacement);
            } else {
                text.append(in.substr(pos, d.length));
            }
            pos += d.length;
        }
        // Plain ASCII, the bulk of any text, is copied a run at a time.
        const size_t run = plain_run(in, pos);
        text.append(in.data() + pos, run - pos);
        pos = run;
    }
    out = decoded.emplace_front(std::move(text));
    return {true, pos + 1};
}

// A string from its opening quote. Its text is a view of the input when
// nothing in it needs decoding, as is usual; otherwise of a decoded copy,
// kept in `decoded`.
[[gnu::always_inline]] inline bool string(std::string_view in, size_t& pos, std::forward_list<std::string>& decoded,
                                          std::string_view& out) {
    const size_t begin = pos + 1;
    pos = plain_run(in, begin);
    if (pos < in.size() && in[pos] == '"') {
        out = std::string_view(in.data() + begin, pos++ - begin);
        return true;
    }
    const Step step = decoded_string(in, begin, pos, decoded, out);
    pos = step.pos;
    return step.ok;
}

// One or more digits.
[[gnu::always_inline]] inline bool digits(std::string_view in, size_t& pos) {
    const size_t first = pos;
    while (pos < in.size() && is_digit(in[pos])) ++pos;
    return pos > first;
}

// A number from its first byte, '-' or a digit; `out` views its literal.
[[gnu::always_inline]] inline bool number(std::string_view in, size_t& pos, std::string_view& out) {
    const size_t begin = pos;
    if (in[pos] == '-') ++pos;
    if (pos < in.size() && in[pos] == '0') {
        ++pos;
    } else if (!digits(in, pos)) {
        return false;
    }
    if (pos < in.size() && in[pos] == '.') {
        ++pos;
        if (!digits(in, pos)) return false;
    }
    if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) {
        ++pos;
        if (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) ++pos;
        if (!digits(in, pos)) return false;
    }
    out = std::string_view(in.data() + begin, pos - begin);
    return true;
}

[[gnu::always_inline]] inline bool literal(std::string_view in, size_t& pos, std::string_view word) {
    for (char expected : word) {
        if (pos == in.size() || in[pos] != expected) return false;
        ++pos;
    }
    return true;
}

}  // namespace

// The block is raw memory: copying nodes into it makes them, and it is freed
// without destroying them.
static_assert(std::is_trivially_copyable_v<Node> && std::is_trivially_destructible_v<Node>);

// A reader of one value. Values are made on a stack; the children of a
// container move from the stack into the document's one block of nodes when
// the container closes, so that they lie side by side.
class Reading {
public:
    Reading(std::string_view in, bool went_on, Text text, Parsed& result)
        : in_(in), went_on_(went_on), result_(result) {
        if (text == Text::copied) {
            // The nodes point into a copy of the text, owned with them.
            result_.document.text_ = std::make_unique_for_overwrite<char[]>(in.size());
            std::copy(in.begin(), in.end(), result_.document.text_.get());
            in_ = std::string_view(result_.document.text_.get(), in.size());
        }
    }

    void run() {
        size_t pos = skip_blanks(in_, 0);
        if (pos == in_.size()) {
            result_.failure = went_on_ ? Failure::too_large() : Failure::empty();
            return;
        }
        if (!value(pos)) {
            // The text breaks the grammar at `pos`, or ends before the value does.
            if (pos < in_.size()) {
                result_.failure = Failure::syntax(pos + 1);
            } else {
                result_.failure = went_on_ ? Failure::too_large() : Failure::early_end();
            }
            return;
        }
        const Node& top = stack_.front();
        if (went_on_ && pos == in_.size() && top.kind != Kind::object && top.kind != Kind::array) {
            result_.failure = Failure::too_large();
            return;
        }
        result_.value = top;
    }

private:
    // Reads one value from `at`, containers included, onto the stack, as the
    // steps above read a token. Open containers are kept in `open_` rather
    // than on the call stack, so that how deeply a text nests costs memory of
    // the reading, never the thread's stack. The cursor is a local whose
    // address no call takes, so that it stays in a register.
    bool value(size_t& at) {
        const std::string_view in = in_;
        size_t pos = at;
        const auto failed = [&] {
            at = pos;
            return false;
        };
        bool in_object = false;  // the innermost open container is an object
        Node* member = nullptr;  // an object member's node, made with its key, whose value comes next
        for (;;) {
            // A value starts here. Compact text has no blank before it: one
            // test of its first byte.
            if (pos == in.size() || static_cast<unsigned char>(in[pos]) <= ' ') {
                pos = skip_blanks(in, pos);
                if (pos == in.size()) return failed();
            }
            Node& node = member != nullptr ? *member : stack_.emplace_back();
            member = nullptr;
            node.start = pos;
            switch (in[pos]) {
                case '{':
                case '[':
                    node.kind = in[pos] == '{' ? Kind::object : Kind::array;
                    if (open_.size() == kMaxDepth) return failed();
                    pos = skip_blanks(in, pos + 1);
                    if (pos < in.size() && in[pos] == (node.kind == Kind::object ? '}' : ']')) {
                        node.end = ++pos;
                        break;
                    }
                    open_.push_back(stack_.size() - 1);
                    in_object = node.kind == Kind::object;
                    if (in_object && (member = member_key(in, pos)) == nullptr) return failed();
                    continue;  // to the first element
                case '"': [[likely]]
                    node.kind = Kind::string;
                    if (!string(in, pos, result_.document.decoded_, node.text)) return failed();
                    break;
                case 't':
                    node.kind = Kind::boolean;
                    node.boolean = true;
                    if (!literal(in, pos, "true")) return failed();
                    break;
                case 'f':
                    node.kind = Kind::boolean;
                    if (!literal(in, pos, "false")) return failed();
                    break;
                case 'n':
                    if (!literal(in, pos, "null")) return failed();
                    break;
                case '-':
                case '0':
                case '1':
                case '2':
                case '3':
                case '4':
                case '5':
                case '6':
                case '7':
                case '8':
                case '9':
                    node.kind = Kind::number;
                    if (!number(in, pos, node.text)) return failed();
                    break;
                default: return failed();
            }
            node.end = pos;
            // A value ended: close the containers it ends, or go on to the
            // next element of the innermost one.
            for (;;) {
                if (open_.empty()) {
                    at = pos;
                    return true;
                }
                if (next_is(in, pos, ',')) {
                    ++pos;
                    if (in_object && (member = member_key(in, pos)) == nullptr) return failed();
                    break;
                }
                if (pos == in.size() || in[pos] != (in_object ? '}' : ']')) return failed();
                close(open_.back(), ++pos);
                open_.pop_back();
                in_object = !open_.empty() && stack_[open_.back()].kind == Kind::object;
            }
        }
    }

    // The key of an object member and its colon, from `pos`, into a new
    // node for the member, which it returns; nullptr when they are not there.
    Node* member_key(std::string_view in, size_t& pos) {
        if (!next_is(in, pos, '"')) return nullptr;
        Node& member = stack_.emplace_back();
        if (!string(in, pos, result_.document.decoded_, member.key)) return nullptr;
        if (!next_is(in, pos, ':')) return nullptr;
        ++pos;
        return &member;
    }

    // Ends the container stack_[at], which has children, just before `end`:
    // its children, stack_[at + 1] on, move to the block.
    void close(size_t at, size_t end) {
        const size_t count = stack_.size() - at - 1;
        const Node* children = place(stack_.data() + at + 1, count);
        Node& container = stack_[at];
        container.end = end;
        container.children_ = children;
        container.child_count_ = count;
        stack_.resize(at + 1);
    }

    // Copies `count` nodes to the end of the block, and tells where they lie.
    // The block grows seldom, so that a container can point at its children
    // as it closes.
    const Node* place(const Node* first, size_t count) {
        if (block_room_ - block_size_ < count) grow_block(count);
        Node* placed = result_.document.nodes_.get() + block_size_;
        // A container mostly has a few children: they are copied here rather
        // than by a call.
        for (size_t i = 0; i < count; ++i) placed[i] = first[i];
        block_size_ += count;
        return placed;
    }

    // Makes room in the block for `count` more nodes. The first block holds
    // 16 nodes, 1 KiB, which the allocator serves from its per-thread cache,
    // and the nodes of a usual event body fit in it. A bigger block takes
    // the containers that point into the old one along.
    [[gnu::noinline]] void grow_block(size_t count) {
        const size_t room = std::max(block_size_ + count, block_size_ == 0 ? 16 : 2 * block_room_);
        std::unique_ptr<Node[], Document::FreeBlock> bigger(static_cast<Node*>(::operator new(room * sizeof(Node))));
        if (block_size_ > 0) {
            const Node* old = result_.document.nodes_.get();
            std::memcpy(bigger.get(), old, block_size_ * sizeof(Node));
            const auto repoint = [&](Node& node) {
                if (node.child_count_ > 0) node.children_ = bigger.get() + (node.children_ - old);
            };
            std::for_each(bigger.get(), bigger.get() + block_size_, repoint);
            std::for_each(stack_.begin(), stack_.end(), repoint);
        }
        result_.document.nodes_ = std::move(bigger);
        block_room_ = room;
    }

    std::string_view in_;
    bool went_on_;
    Parsed& result_;
    size_t block_size_ = 0;  // nodes in the document's block
    size_t block_room_ = 0;  // nodes it has room for
    boost::container::small_vector<Node, 32> stack_;  // room for a usual body without allocating
    boost::container::small_vector<size_t, 16> open_;  // where on the stack the open containers are, innermost last
};

Parsed parse(std::string_view held, bool body_went_on, Text text) {
    Parsed result;
    Reading(held, body_went_on, text, result).run();
    return result;
}

bool has_more(std::string_view held, size_t from, bool body_went_on) {
    return skip_blanks(held, from) < held.size() || body_went_on;
}

Parsed parse_text(std::string_view text) {
    Parsed parsed = parse(text, false);
    if (parsed.failure) return parsed;
    if (const size_t after = skip_blanks(text, parsed.value.end); after < text.size()) {
        parsed.value = Node{};
        parsed.failure = Failure::syntax(after + 1);
    }
    return parsed;
}

}  // namespace nodra::json
