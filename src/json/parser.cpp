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

// A reader of one value. Every step returns false once a failure is set, and
// the reading ends at once. Values are made on a stack; the children of a
// container move from the stack into the document's one block of nodes when
// the container closes, so that they lie side by side.
class Reading {
public:
    Reading(std::string_view in, bool went_on, Text text, Document& document)
        : in_(in), went_on_(went_on), document_(document) {
        if (text == Text::copied) {
            // The nodes point into a copy of the text, owned with them.
            document_.text_ = std::make_unique_for_overwrite<char[]>(in.size());
            std::copy(in.begin(), in.end(), document_.text_.get());
            in_ = std::string_view(document_.text_.get(), in.size());
        }
        // Room for the nodes of a usual body at once: about one per eight
        // bytes, within bounds, so that a long text grows its block instead.
        document_.nodes_.reserve(std::min<size_t>(in.size() / 8, 1024) + 8);
    }

    void run(Parsed& result) {
        pos_ = skip_blanks(in_, 0);
        if (at_end()) {
            result.failure = went_on_ ? Failure::too_large() : Failure::empty();
            return;
        }
        if (!value()) {
            result.failure = failure_;
            return;
        }
        const Node& top = stack_.back();
        if (went_on_ && pos_ == in_.size() && top.kind != Kind::object && top.kind != Kind::array) {
            result.failure = Failure::too_large();
            return;
        }
        result.value = top;
        link(result.value);
        for (Node& node : document_.nodes_) link(node);
    }

private:
    // Points a container at its children, now that the block holding them
    // has stopped growing.
    void link(Node& node) const {
        if (node.child_count_ > 0) node.first_child_ = document_.nodes_.data() + node.first_child_index_;
    }

    // Reads one value, containers included, onto the stack. Open containers
    // are kept in `open_` rather than on the call stack, so that how deeply a
    // text nests costs memory of the reading, never the thread's stack.
    bool value() {
        for (;;) {
            // A value starts here.
            pos_ = skip_blanks(in_, pos_);
            if (at_end()) return ended();
            const size_t at = stack_.size();
            Node& node = stack_.emplace_back();
            node.start = pos_;
            node.key = std::exchange(key_, {});
            const char c = in_[pos_];
            if (c == '{' || c == '[') {
                node.kind = c == '{' ? Kind::object : Kind::array;
                if (open_.size() + 1 > kMaxDepth) return syntax_error();
                pos_ = skip_blanks(in_, pos_ + 1);
                if (!at_end() && in_[pos_] == (c == '{' ? '}' : ']')) {
                    stack_[at].end = ++pos_;
                } else {
                    open_.push_back(at);
                    if (node.kind == Kind::object && !member_key()) return false;
                    continue;  // to the first element
                }
            } else if (!scalar(stack_[at])) {
                return false;
            }
            // A value ended: close the containers it ends, or go on to the
            // next element of the innermost one.
            for (;;) {
                if (open_.empty()) return true;
                Node& container = stack_[open_.back()];
                const char close = container.kind == Kind::object ? '}' : ']';
                if (next_is(',')) {
                    ++pos_;
                    if (container.kind == Kind::object && !member_key()) return false;
                    break;
                }
                if (at_end()) return ended();
                if (in_[pos_] != close) return syntax_error();
                close_container(open_.back());
                open_.pop_back();
            }
        }
    }

    // A scalar from its first byte.
    bool scalar(Node& node) {
        bool ok = false;
        switch (const char c = in_[pos_]) {
            case '"':
                node.kind = Kind::string;
                ok = string(node.text);
                break;
            case 't':
                node.kind = Kind::boolean;
                node.boolean = true;
                ok = literal("true");
                break;
            case 'f':
                node.kind = Kind::boolean;
                ok = literal("false");
                break;
            case 'n':
                node.kind = Kind::null;
                ok = literal("null");
                break;
            default:
                if (c != '-' && !is_digit(c)) return syntax_error();
                ok = number(node);
        }
        node.end = pos_;
        return ok;
    }

    // The key of an object member and its colon, into key_ for the value.
    bool member_key() {
        if (!next_is('"')) return fail_here();
        if (!string(key_)) return false;
        if (!next_is(':')) return fail_here();
        ++pos_;
        return true;
    }

    // Skips blanks and tells whether the byte after them is `c`. Compact
    // text, the usual kind, has `c` at once, and that is tested first.
    bool next_is(char c) {
        if (!at_end() && in_[pos_] == c) return true;
        pos_ = skip_blanks(in_, pos_);
        return !at_end() && in_[pos_] == c;
    }

    // Ends the container stack_[at] at its closing bracket: its children,
    // stack_[at + 1] on, move to the block.
    void close_container(size_t at) {
        ++pos_;
        stack_[at].end = pos_;
        auto& nodes = document_.nodes_;
        stack_[at].first_child_index_ = nodes.size();
        stack_[at].child_count_ = stack_.size() - at - 1;
        nodes.insert(nodes.end(), stack_.begin() + static_cast<std::ptrdiff_t>(at + 1), stack_.end());
        stack_.resize(at + 1);
    }

    // A string from its opening quote. Its text is a view of the input when
    // nothing in it needs decoding, as is usual; otherwise of a decoded copy.
    bool string(std::string_view& out) {
        const size_t begin = ++pos_;
        pos_ = plain_run(pos_);
        if (!at_end() && in_[pos_] == '"') {
            out = std::string_view(in_.data() + begin, pos_++ - begin);
            return true;
        }
        return decoded_string(begin, out);
    }

    // The rest of a string from `begin` that needs decoding, or is cut off,
    // from the first byte at pos_ that is not plain ASCII.
    [[gnu::noinline]] bool decoded_string(size_t begin, std::string_view& out) {
        std::string decoded(in_.substr(begin, pos_ - begin));
        for (;;) {
            if (at_end()) return ended();
            const auto c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') break;
            if (c < 0x20) return syntax_error();
            if (c == '\\') {
                if (!escape(decoded)) return false;
            } else if (c >= 0x80) {
                const utf8::Decoded d = utf8::decode(in_, pos_);
                if (d.bad()) {
                    utf8::append(decoded, utf8::kReplacement);
                } else {
                    decoded.append(in_.substr(pos_, d.length));
                }
                pos_ += d.length;
            }
            // Plain ASCII, the bulk of any text, is copied a run at a time.
            const size_t run = plain_run(pos_);
            decoded.append(in_.data() + pos_, run - pos_);
            pos_ = run;
        }
        ++pos_;
        out = document_.decoded_.emplace_front(std::move(decoded));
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
    bool escape(std::string& out) {
        ++pos_;
        if (at_end()) return ended();
        switch (const char c = in_[pos_]) {
            case '"':
            case '\\':
            case '/': out.push_back(c); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': return unicode_escape(out);
            default: return syntax_error();
        }
        ++pos_;
        return true;
    }

    // "\uXXXX" from its 'u'. A high surrogate followed at once by a low
    // surrogate escape makes one code point; a surrogate on its own is U+FFFD.
    bool unicode_escape(std::string& out) {
        char32_t cp = 0;
        if (!hex4(cp)) return false;
        if (is_high_surrogate(cp)) {
            const char32_t low = low_surrogate_escape_here();
            cp = low != 0 ? 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00) : utf8::kReplacement;
            if (low != 0) pos_ += 6;
        } else if (is_low_surrogate(cp)) {
            cp = utf8::kReplacement;
        }
        utf8::append(out, cp);
        return true;
    }

    // Four hex digits after the 'u' at pos_; leaves pos_ just past them.
    bool hex4(char32_t& out) {
        ++pos_;
        for (int i = 0; i < 4; ++i, ++pos_) {
            if (at_end()) return ended();
            const int digit = hex_digit_value(in_[pos_]);
            if (digit < 0) return syntax_error();
            out = out * 16 + static_cast<char32_t>(digit);
        }
        return true;
    }

    // The low surrogate of a complete "\uXXXX" escape at pos_, or 0.
    char32_t low_surrogate_escape_here() const {
        if (in_.size() - pos_ < 6 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') return 0;
        char32_t cp = 0;
        for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
            const int digit = hex_digit_value(in_[i]);
            if (digit < 0) return 0;
            cp = cp * 16 + static_cast<char32_t>(digit);
        }
        return is_low_surrogate(cp) ? cp : 0;
    }

    bool number(Node& out) {
        out.kind = Kind::number;
        const size_t begin = pos_;
        if (in_[pos_] == '-') ++pos_;
        if (!at_end() && in_[pos_] == '0') {
            ++pos_;
        } else if (!digits()) {
            return false;
        }
        if (!at_end() && in_[pos_] == '.') {
            ++pos_;
            if (!digits()) return false;
        }
        if (!at_end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            if (!at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (!digits()) return false;
        }
        out.text = std::string_view(in_.data() + begin, pos_ - begin);
        return true;
    }

    // One or more digits.
    bool digits() {
        if (at_end() || !is_digit(in_[pos_])) return fail_here();
        while (!at_end() && is_digit(in_[pos_])) ++pos_;
        return true;
    }

    bool literal(std::string_view word) {
        for (char expected : word) {
            if (at_end() || in_[pos_] != expected) return fail_here();
            ++pos_;
        }
        return true;
    }

    bool at_end() const { return pos_ >= in_.size(); }

    [[gnu::cold]] bool syntax_error() {
        failure_ = Failure::syntax(pos_ + 1);
        return false;
    }

    [[gnu::cold]] bool ended() {
        failure_ = went_on_ ? Failure::too_large() : Failure::early_end();
        return false;
    }

    // The byte at pos_ is not what the grammar needs, or the text ended there.
    bool fail_here() { return at_end() ? ended() : syntax_error(); }

    std::string_view in_;
    bool went_on_;
    Document& document_;
    boost::container::small_vector<Node, 32> stack_;  // room for a usual body without allocating
    boost::container::small_vector<size_t, 16> open_;  // where on the stack the open containers are, innermost last
    std::string_view key_;      // the key of the member whose value is read next
    size_t pos_ = 0;
    Failure failure_;
};

Parsed parse(std::string_view held, bool body_went_on, Text text) {
    Parsed result;
    Reading(held, body_went_on, text, result.document).run(result);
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
