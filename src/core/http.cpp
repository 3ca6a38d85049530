#include "core/http.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>

#include "core/byte_scan.h"
#include "core/kept_memory.h"

namespace nodra::http {

const Error& BodyTooLarge() {
    static const Error too_large("http: request body too large");
    return too_large;
}

const Error& BodyCutShort() {
    static const Error cut_short("unexpected EOF");
    return cut_short;
}

namespace {
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A name goes out as it is only when it is visible ASCII without a colon: a
// space, a control byte or a colon would end it, or the header, early.
bool is_plain_name(std::string_view name) {
    const auto out_of_place = [](unsigned char c) { return c <= ' ' || c == ':' || c >= 0x7f; };
    const auto may_be_out_of_place = [](auto w) {
        using namespace byte_scan;
        return lanes_below(w, ' ' + 1) | lanes_equal(w, ':') | lanes_equal(w, 0x7f) | lanes_high(w);
    };
    return !name.empty() && byte_scan::find_stop(name, 0, may_be_out_of_place, out_of_place) == name.size();
}

// A value goes out on one line: a CR, LF or NUL in it, which could end the
// header or the head early, becomes a space.
void keep_on_one_line(std::span<char> value) {
    const std::string_view text(value.data(), value.size());
    const auto breaks_line = [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; };
    const auto may_break_line = [](auto w) { return byte_scan::lanes_below(w, '\r' + 1); };
    for (size_t at = 0; (at = byte_scan::find_stop(text, at, may_break_line, breaks_line)) < text.size(); ++at) {
        value[at] = ' ';
    }
}

// One header line of `lines` from `at`: its name and where its value lies.
// Always inlined: a Line returned from a call comes back through the
// caller's stack, which would make the caller set up a stack canary.
struct Line {
    std::string_view name;
    size_t value_at, value_end, next;
};
[[gnu::always_inline]] inline Line line_at(std::string_view lines, size_t at) {
    const size_t colon = lines.find(':', at);  // a name holds no colon
    const size_t end = lines.find('\r', colon);  // nor a value a CR
    return {lines.substr(at, colon - at), colon + 2, end, end + 2};
}

// Sets a header from copies of its name and value, which may lie in the
// writer's own lines. Out of line: the copies would make every set_header
// call set up and check a stack canary.
[[gnu::noinline]] void set_header_copied(ResponseWriter& w, std::string_view name, std::string_view value) {
    const std::string name_copy(name), value_copy(value);
    w.set_header(name_copy, value_copy);
}
}  // namespace

void ResponseWriter::set_header(std::string_view name, std::string_view value) {
    if (!is_plain_name(name)) return;  // could never go out as a header
    const auto within_lines = [this](std::string_view text) {
        return std::less_equal<>()(lines_.data(), text.data()) && std::less<>()(text.data(), lines_.data() + lines_.size());
    };
    // A header's own text, given again, is copied before the lines move.
    if (within_lines(name) || within_lines(value)) return set_header_copied(*this, name, value);
    // Kept in the order they are sent in, by name.
    size_t insert_at = lines_.size();
    for (size_t at = 0; at < lines_.size();) {
        const Line line = line_at(lines_, at);
        if (same_name(line.name, name)) {
            lines_.replace(line.value_at, line.value_end - line.value_at, value);
            keep_on_one_line(std::span(lines_).subspan(line.value_at, value.size()));
            return;
        }
        if (insert_at == lines_.size() && name < line.name) insert_at = at;
        at = line.next;
    }
    if (lines_.capacity() == 0) lines_.reserve(128);  // the few headers of a usual reply
    // "name: value\r\n" put in place by hand: four inserts into the string
    // would each move what follows and cost several times as much.
    const size_t line_size = name.size() + value.size() + 4;
    const size_t old_size = lines_.size();
    lines_.resize(old_size + line_size);
    char* const line = lines_.data() + insert_at;
    std::memmove(line + line_size, line, old_size - insert_at);
    char* const value_at = std::copy(name.begin(), name.end(), line) + 2;
    std::copy(value.begin(), value.end(), value_at);
    std::memcpy(value_at - 2, ": ", 2);
    std::memcpy(value_at + value.size(), "\r\n", 2);
    keep_on_one_line(std::span(value_at, value.size()));
}

bool ResponseWriter::has_header(std::string_view name) const {
    for (size_t at = 0; at < lines_.size();) {
        const Line line = line_at(lines_, at);
        if (same_name(line.name, name)) return true;
        at = line.next;
    }
    return false;
}

std::vector<Header> ResponseWriter::headers() const {
    std::vector<Header> out;
    for (size_t at = 0; at < lines_.size();) {
        const Line line = line_at(lines_, at);
        out.push_back({std::string(line.name), lines_.substr(line.value_at, line.value_end - line.value_at)});
        at = line.next;
    }
    return out;
}

void ResponseWriter::reset() {
    status_ = 0;
    close_ = false;
    lines_.clear();
    body_.clear();
    give_back_if_grown(body_);
    give_back_if_grown(lines_);
}

void ResponseWriter::write_header(int status) {
    if (status_ == 0) status_ = status;
}

void write_error(ResponseWriter& w, int status, std::string_view message) {
    w.set_header("Content-Type", "text/plain; charset=utf-8");
    w.set_header("X-Content-Type-Options", "nosniff");
    w.write_header(status);
    w.write(message);
    w.write("\n");
}

}  // namespace nodra::http
