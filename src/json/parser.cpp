#include "json/parser.h"

#include <string>

#include "core/byte_scan.h"
#include "json/utf8.h"

namespace nodra::json {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_high_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low_surrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

size_t skip_blanks(std::string_view text, size_t from) {
    while (from < text.size() && is_blank(text[from])) ++from;
    return from;
}

// A recursive-descent reader. Every step returns false once a failure is set,
// and the callers unwind at once.
class Parser {
public:
    Parser(std::string_view in, bool went_on) : in_(in), went_on_(went_on) {}

    Parsed run() {
        Parsed result;
        pos_ = skip_blanks(in_, 0);
        if (at_end()) {
            result.failure = went_on_ ? Failure::too_large() : Failure::empty();
            return result;
        }
        if (!value(result.value, 0)) {
            result.value = Node{};
            result.failure = failure_;
        } else if (went_on_ && pos_ == in_.size() && result.value.kind != Kind::object &&
                   result.value.kind != Kind::array) {
            result.value = Node{};
            result.failure = Failure::too_large();
        }
        return result;
    }

private:
    bool value(Node& out, size_t depth) {
        pos_ = skip_blanks(in_, pos_);
        if (at_end()) return ended();
        out.start = pos_;
        bool ok = false;
        switch (const char c = in_[pos_]) {
            case '{': ok = object(out, depth + 1); break;
            case '[': ok = array(out, depth + 1); break;
            case '"':
                out.kind = Kind::string;
                ok = string(out.text);
                break;
            case 't':
                out.kind = Kind::boolean;
                out.boolean = true;
                ok = literal("true");
                break;
            case 'f':
                out.kind = Kind::boolean;
                ok = literal("false");
                break;
            case 'n':
                out.kind = Kind::null;
                ok = literal("null");
                break;
            default:
                if (c != '-' && !is_digit(c)) return syntax_error();
                ok = number(out);
        }
        out.end = pos_;
        return ok;
    }

    bool object(Node& out, size_t depth) {
        out.kind = Kind::object;
        if (depth > kMaxDepth) return syntax_error();
        ++pos_;
        pos_ = skip_blanks(in_, pos_);
        if (!at_end() && in_[pos_] == '}') return ++pos_, true;
        for (;;) {
            pos_ = skip_blanks(in_, pos_);
            if (at_end() || in_[pos_] != '"') return fail_here();
            Member& member = out.members.emplace_back();
            if (!string(member.key)) return false;
            pos_ = skip_blanks(in_, pos_);
            if (at_end() || in_[pos_] != ':') return fail_here();
            ++pos_;
            if (!value(member.value, depth)) return false;
            pos_ = skip_blanks(in_, pos_);
            if (at_end()) return ended();
            if (in_[pos_] == '}') return ++pos_, true;
            if (in_[pos_] != ',') return syntax_error();
            ++pos_;
        }
    }

    bool array(Node& out, size_t depth) {
        out.kind = Kind::array;
        if (depth > kMaxDepth) return syntax_error();
        ++pos_;
        pos_ = skip_blanks(in_, pos_);
        if (!at_end() && in_[pos_] == ']') return ++pos_, true;
        for (;;) {
            if (!value(out.items.emplace_back(), depth)) return false;
            pos_ = skip_blanks(in_, pos_);
            if (at_end()) return ended();
            if (in_[pos_] == ']') return ++pos_, true;
            if (in_[pos_] != ',') return syntax_error();
            ++pos_;
        }
    }

    // A string from its opening quote, decoded into `out`.
    bool string(std::string& out) {
        ++pos_;
        for (;;) {
            // Plain ASCII, the bulk of any text, is copied a run at a time.
            const size_t run = plain_run(pos_);
            out.append(in_.data() + pos_, run - pos_);
            pos_ = run;
            if (at_end()) return ended();
            const auto c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') return ++pos_, true;
            if (c < 0x20) return syntax_error();
            if (c == '\\') {
                if (!escape(out)) return false;
            } else {
                const utf8::Decoded d = utf8::decode(in_, pos_);
                if (d.code_point == utf8::kReplacement && d.length == 1) {
                    utf8::append(out, utf8::kReplacement);
                } else {
                    out.append(in_.substr(pos_, d.length));
                }
                pos_ += d.length;
            }
        }
    }

    // The end of the run of printable ASCII other than '"' and '\\' from `from`.
    size_t plain_run(size_t from) const {
        const auto may_end = [](std::uint64_t w) {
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
            const int digit = hex_value(in_[pos_]);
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
            const int digit = hex_value(in_[i]);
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
        out.text = in_.substr(begin, pos_ - begin);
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

    bool syntax_error() {
        failure_ = Failure::syntax(pos_ + 1);
        return false;
    }

    bool ended() {
        failure_ = went_on_ ? Failure::too_large() : Failure::early_end();
        return false;
    }

    // The byte at pos_ is not what the grammar needs, or the text ended there.
    bool fail_here() { return at_end() ? ended() : syntax_error(); }

    std::string_view in_;
    bool went_on_;
    size_t pos_ = 0;
    Failure failure_;
};

}  // namespace

Parsed parse(std::string_view held, bool body_went_on) { return Parser(held, body_went_on).run(); }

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
