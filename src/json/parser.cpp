#include "json/parser.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <string>
#include <utility>

#include <boost/container/small_vector.hpp>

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

}  // namespace

// A reader of one value. Every step returns false once it has set the
// failure, and the reading ends at once. Values are made on a stack; the
// children of a container move from the stack into the document's one block
// of nodes when the container closes, so that they lie side by side.
class Reading {
public:
    Reading(std::string_view in, bool went_on, Text text, Parsed& result)
        : in_(in), went_on_(went_on), result_(result), nodes_(result.document.nodes_) {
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
            fail(went_on_ ? Failure::too_large() : Failure::empty());
            return;
        }
        if (!value(pos, pos)) return;
        const Node& top = stack_.front();
        if (went_on_ && pos == in_.size() && top.kind != Kind::object && top.kind != Kind::array) {
            fail(Failure::too_large());
            return;
        }
        result_.value = top;
    }

private:
    // Reads one value from `from`, containers included, onto the stack, and
    // sets `end` just past it. Open containers are kept in `open_` rather
    // than on the call stack, so that how deeply a text nests costs memory of
    // the reading, never the thread's stack. The cursor is a local of its
    // own, whose address no call takes, so that it stays in a register.
    bool value(size_t from, size_t& end) {
        size_t pos = from;
        bool keyed = false;  // the value is an object member's, whose key comes first
        for (;;) {
            // A value starts here, after its key if it has one.
            if (keyed && !member_key(pos)) return false;
            pos = skip_blanks(in_, pos);
            if (pos == in_.size()) return ended();
            Node& node = keyed ? stack_.back() : stack_.emplace_back();
            node.start = pos;
            const char c = in_[pos];
            if (c == '{' || c == '[') {
                node.kind = c == '{' ? Kind::object : Kind::array;
                if (open_.size() == kMaxDepth) return syntax_error(pos);
                pos = skip_blanks(in_, pos + 1);
                if (pos < in_.size() && in_[pos] == closing(node.kind)) {
                    node.end = ++pos;
                } else {
                    open_.push_back(stack_.size() - 1);
                    keyed = node.kind == Kind::object;
                    continue;  // to the first element
                }
            } else if (!scalar(node, pos)) {
                return false;
            }
            // A value ended: close the containers it ends, or go on to the
            // next element of the innermost one.
            for (;;) {
                if (open_.empty()) {
                    end = pos;
                    return true;
                }
                const size_t at = open_.back();
                const Kind kind = stack_[at].kind;
                if (next_is(pos, ',')) {
                    ++pos;
                    keyed = kind == Kind::object;
                    break;
                }
                if (pos == in_.size()) return ended();
                if (in_[pos] != closing(kind)) return syntax_error(pos);
                close(at, ++pos);
                open_.pop_back();
            }
        }
    }

    static char closing(Kind container) { return container == Kind::object ? '}' : ']'; }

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
        if (nodes_.capacity() - nodes_.size() < count) grow_block(count);
        const Node* placed = nodes_.data() + nodes_.size();
        nodes_.insert(nodes_.end(), first, first + count);
        return placed;
    }

    // Makes room in the block for `count` more nodes. The first block holds
    // 16 nodes, 1 KiB, which the allocator serves from its per-thread cache,
    // and the nodes of a usual event body fit in it. A bigger block takes
    // the containers that point into the old one along.
    [[gnu::noinline]] void grow_block(size_t count) {
        if (nodes_.empty()) {
            nodes_.reserve(std::max<size_t>(16, count));
            return;
        }
        std::vector<Node> bigger;
        bigger.reserve(std::max(nodes_.size() + count, 2 * nodes_.capacity()));
        bigger.assign(nodes_.begin(), nodes_.end());
        const auto repoint = [&](Node& node) {
            if (node.child_count_ > 0) node.children_ = bigger.data() + (node.children_ - nodes_.data());
        };
        for (Node& node : bigger) repoint(node);
        for (Node& node : stack_) repoint(node);
        nodes_ = std::move(bigger);
    }

    // A scalar from its first byte at `pos`.
    bool scalar(Node& node, size_t& pos) {
        bool ok = false;
        switch (const char c = in_[pos]) {
            case '"':
                node.kind = Kind::string;
                ok = string(pos, node.text);
                break;
            case 't':
                node.kind = Kind::boolean;
                node.boolean = true;
                ok = literal(pos, "true");
                break;
            case 'f':
                node.kind = Kind::boolean;
                ok = literal(pos, "false");
                break;
            case 'n':
                node.kind = Kind::null;
                ok = literal(pos, "null");
                break;
            default:
                if (c != '-' && !is_digit(c)) return syntax_error(pos);
                node.kind = Kind::number;
                ok = number(pos, node.text);
        }
        node.end = pos;
        return ok;
    }

    // The key of an object member and its colon, from `pos`, into a new
    // node for the member.
    bool member_key(size_t& pos) {
        if (!next_is(pos, '"')) return fail_at(pos);
        if (!string(pos, stack_.emplace_back().key)) return false;
        if (!next_is(pos, ':')) return fail_at(pos);
        ++pos;
        return true;
    }

    // Skips blanks and tells whether the byte after them is `c`. Compact
    // text, the usual kind, has `c` at once, and that is tested first.
    bool next_is(size_t& pos, char c) const {
        if (pos < in_.size() && in_[pos] == c) return true;
        pos = skip_blanks(in_, pos);
        return pos < in_.size() && in_[pos] == c;
    }

    // A string from its opening quote. Its text is a view of the input when
    // nothing in it needs decoding, as is usual; otherwise of a decoded copy.
    bool string(size_t& pos, std::string_view& out) {
        const size_t begin = pos + 1;
        pos = plain_run(begin);
        if (pos < in_.size() && in_[pos] == '"') {
            out = std::string_view(in_.data() + begin, pos++ - begin);
            return true;
        }
        pos = decoded_string(begin, pos, out);
        return pos != kFailed;
    }

    // The rest of a string from `begin` that needs decoding, or is cut off,
    // from `stop`, the first byte that is not plain ASCII. Returns the offset
    // just past the string, or kFailed.
    [[gnu::noinline]] size_t decoded_string(size_t begin, size_t stop, std::string_view& out) {
        size_t pos = stop;
        std::string decoded(in_.substr(begin, pos - begin));
        for (;;) {
            if (pos == in_.size()) return ended(), kFailed;
            const auto c = static_cast<unsigned char>(in_[pos]);
            if (c == '"') break;
            if (c < 0x20) return syntax_error(pos), kFailed;
            if (c == '\\') {
                if (!escape(pos, decoded)) return kFailed;
            } else if (c >= 0x80) {
                const utf8::Decoded d = utf8::decode(in_, pos);
                if (d.bad()) {
                    utf8::append(decoded, utf8::kReplacement);
                } else {
                    decoded.append(in_.substr(pos, d.length));
                }
                pos += d.length;
            }
            // Plain ASCII, the bulk of any text, is copied a run at a time.
            const size_t run = plain_run(pos);
            decoded.append(in_.data() + pos, run - pos);
            pos = run;
        }
        out = result_.document.decoded_.emplace_front(std::move(decoded));
        return pos + 1;
    }

    // The end of the run of printable ASCII other than '"' and '\\' from `from`.
    // Strings are mostly shorter than a block of sixteen bytes, so one block
    // test usually finds the end; the last block of a text is the one that
    // ends with it, its lanes before `from` dropped, so that strings near the
    // end need no slower tail. A text shorter than a block is scanned by words.
    [[gnu::flatten]] size_t plain_run(size_t from) const {
        const auto may_end = [](auto w) {
            using namespace byte_scan;
            return lanes_below(w, 0x20) | lanes_high(w) | lanes_equal(w, '"') | lanes_equal(w, '\\');
        };
#if defined(__SSE2__)
        // The SSE2 lane tests are exact: the first lane marked ends the run.
        if (in_.size() >= 16) {
            for (;;) {
                const size_t at = std::min(from, in_.size() - 16);
                const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_.data() + at));
                const unsigned ends = static_cast<unsigned>(_mm_movemask_epi8(may_end(block))) >> (from - at);
                if (ends != 0) return from + static_cast<size_t>(std::countr_zero(ends));
                from = at + 16;
                if (from == in_.size()) return from;
            }
        }
#endif
        const auto ends = [](unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; };
        return byte_scan::find_stop(in_, from, may_end, ends);
    }

    // An escape from its backslash.
    bool escape(size_t& pos, std::string& out) {
        ++pos;
        if (pos == in_.size()) return ended();
        switch (const char c = in_[pos]) {
            case '"':
            case '\\':
            case '/': out.push_back(c); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': return unicode_escape(pos, out);
            default: return syntax_error(pos);
        }
        ++pos;
        return true;
    }

    // "\uXXXX" from its 'u'. A high surrogate followed at once by a low
    // surrogate escape makes one code point; a surrogate on its own is U+FFFD.
    bool unicode_escape(size_t& pos, std::string& out) {
        char32_t cp = 0;
        if (!hex4(pos, cp)) return false;
        if (is_high_surrogate(cp)) {
            const char32_t low = low_surrogate_escape_at(pos);
            cp = low != 0 ? 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00) : utf8::kReplacement;
            if (low != 0) pos += 6;
        } else if (is_low_surrogate(cp)) {
            cp = utf8::kReplacement;
        }
        utf8::append(out, cp);
        return true;
    }

    // Four hex digits after the 'u' at `pos`; leaves `pos` just past them.
    bool hex4(size_t& pos, char32_t& out) {
        ++pos;
        for (int i = 0; i < 4; ++i, ++pos) {
            if (pos == in_.size()) return ended();
            const int digit = hex_digit_value(in_[pos]);
            if (digit < 0) return syntax_error(pos);
            out = out * 16 + static_cast<char32_t>(digit);
        }
        return true;
    }

    // The low surrogate of a complete "\uXXXX" escape at `pos`, or 0.
    char32_t low_surrogate_escape_at(size_t pos) const {
        if (in_.size() - pos < 6 || in_[pos] != '\\' || in_[pos + 1] != 'u') return 0;
        char32_t cp = 0;
        for (size_t i = pos + 2; i < pos + 6; ++i) {
            const int digit = hex_digit_value(in_[i]);
            if (digit < 0) return 0;
            cp = cp * 16 + static_cast<char32_t>(digit);
        }
        return is_low_surrogate(cp) ? cp : 0;
    }

    // A number literal from its first byte, '-' or a digit.
    bool number(size_t& pos, std::string_view& out) {
        const size_t begin = pos;
        if (in_[pos] == '-') ++pos;
        if (pos < in_.size() && in_[pos] == '0') {
            ++pos;
        } else if (!digits(pos)) {
            return false;
        }
        if (pos < in_.size() && in_[pos] == '.') {
            ++pos;
            if (!digits(pos)) return false;
        }
        if (pos < in_.size() && (in_[pos] == 'e' || in_[pos] == 'E')) {
            ++pos;
            if (pos < in_.size() && (in_[pos] == '+' || in_[pos] == '-')) ++pos;
            if (!digits(pos)) return false;
        }
        out = std::string_view(in_.data() + begin, pos - begin);
        return true;
    }

    // One or more digits.
    bool digits(size_t& pos) {
        if (pos == in_.size() || !is_digit(in_[pos])) return fail_at(pos);
        while (pos < in_.size() && is_digit(in_[pos])) ++pos;
        return true;
    }

    bool literal(size_t& pos, std::string_view word) {
        for (char expected : word) {
            if (pos == in_.size() || in_[pos] != expected) return fail_at(pos);
            ++pos;
        }
        return true;
    }

    [[gnu::cold]] bool fail(Failure failure) {
        result_.failure = std::move(failure);
        return false;
    }

    [[gnu::cold]] bool syntax_error(size_t pos) { return fail(Failure::syntax(pos + 1)); }

    [[gnu::cold]] bool ended() { return fail(went_on_ ? Failure::too_large() : Failure::early_end()); }

    // The byte at `pos` is not what the grammar needs, or the text ended there.
    bool fail_at(size_t pos) { return pos == in_.size() ? ended() : syntax_error(pos); }

    static constexpr size_t kFailed = std::string_view::npos;

    std::string_view in_;
    bool went_on_;
    Parsed& result_;
    std::vector<Node>& nodes_;  // the document's block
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
