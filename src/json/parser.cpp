#include "json/parser.h"

#include <algorithm>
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
        if (!value(pos)) return;
        const Node& top = stack_.front();
        if (went_on_ && pos == in_.size() && top.kind != Kind::object && top.kind != Kind::array) {
            fail(Failure::too_large());
            return;
        }
        result_.value = top;
    }

private:
    // Reads one value from `pos`, containers included, onto the stack, and
    // leaves `pos` just past it. Open containers are kept in `open_` rather
    // than on the call stack, so that how deeply a text nests costs memory of
    // the reading, never the thread's stack.
    bool value(size_t& pos) {
        std::string_view key;  // of the member whose value comes next
        for (;;) {
            // A value starts here.
            pos = skip_blanks(in_, pos);
            if (pos == in_.size()) return ended();
            Node& node = stack_.emplace_back();
            node.start = pos;
            node.key = std::exchange(key, {});
            const char c = in_[pos];
            if (c == '{' || c == '[') {
                node.kind = c == '{' ? Kind::object : Kind::array;
                if (open_.size() == kMaxDepth) return syntax_error(pos);
                pos = skip_blanks(in_, pos + 1);
                if (pos < in_.size() && in_[pos] == closing(node.kind)) {
                    node.end = ++pos;
                } else {
                    open_.push_back(stack_.size() - 1);
                    if (node.kind == Kind::object && !member_key(pos, key)) return false;
                    continue;  // to the first element
                }
            } else if (!scalar(node, pos)) {
                return false;
            }
            // A value ended: close the containers it ends, or go on to the
            // next element of the innermost one.
            for (;;) {
                if (open_.empty()) return true;
                const size_t at = open_.back();
                const Kind kind = stack_[at].kind;
                if (next_is(pos, ',')) {
                    ++pos;
                    if (kind == Kind::object && !member_key(pos, key)) return false;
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

    // Moves the block to one with room for `count` more nodes, and the
    // containers that point into it with it. The first block has room for
    // the nodes of a usual body: about one per eight bytes of text, within
    // bounds, so that a long text grows its block instead.
    [[gnu::noinline]] void grow_block(size_t count) {
        const size_t usual = std::min<size_t>(in_.size() / 8, 1024) + 8;
        std::vector<Node> bigger;
        bigger.reserve(std::max(nodes_.size() + count, nodes_.empty() ? usual : 2 * nodes_.capacity()));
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

    // The key of an object member and its colon, from `pos`.
    bool member_key(size_t& pos, std::string_view& key) {
        if (!next_is(pos, '"')) return fail_at(pos);
        if (!string(pos, key)) return false;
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
        return decoded_string(begin, pos, out);
    }

    // The rest of a string from `begin` that needs decoding, or is cut off,
    // from the first byte at `pos` that is not plain ASCII.
    [[gnu::noinline]] bool decoded_string(size_t begin, size_t& pos, std::string_view& out) {
        std::string decoded(in_.substr(begin, pos - begin));
        for (;;) {
            if (pos == in_.size()) return ended();
            const auto c = static_cast<unsigned char>(in_[pos]);
            if (c == '"') break;
            if (c < 0x20) return syntax_error(pos);
            if (c == '\\') {
                if (!escape(pos, decoded)) return false;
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
        ++pos;
        out = result_.document.decoded_.emplace_front(std::move(decoded));
        return true;
    }

    // The end of the run of printable ASCII other than '"' and '\\' from `from`.
    // The scan is inlined here: most strings are a few bytes long, and a
    // call for each would cost about as much as the scan itself.
    [[gnu::flatten]] size_t plain_run(size_t from) const {
        const auto may_end = [](auto w) {
            using namespace byte_scan;
            return lanes_below(w, 0x20) | lanes_high(w) | lanes_equal(w, '"') | lanes_equal(w, '\\');
        };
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
