#include "core/http.h"

#include <strings.h>

#include <algorithm>

#include "core/byte_scan.h"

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
void keep_on_one_line(std::string& value) {
    const auto breaks_line = [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; };
    const auto may_break_line = [](auto w) { return byte_scan::lanes_below(w, '\r' + 1); };
    for (size_t at = 0; (at = byte_scan::find_stop(value, at, may_break_line, breaks_line)) < value.size(); ++at) {
        value[at] = ' ';
    }
}
}  // namespace

void ResponseWriter::set_header(std::string_view name, std::string_view value) {
    if (!is_plain_name(name)) return;  // could never go out as a header
    for (auto& h : headers_) {
        if (same_name(h.name, name)) {
            h.value = value;
            keep_on_one_line(h.value);
            return;
        }
    }
    if (headers_.empty()) headers_.reserve(4);  // a reply sets two to four headers
    // Kept in the order they are sent in, by name.
    auto at = std::find_if(headers_.begin(), headers_.end(), [&](const Header& h) { return name < h.name; });
    keep_on_one_line(headers_.insert(at, {std::string(name), std::string(value)})->value);
}

bool ResponseWriter::has_header(std::string_view name) const {
    for (const auto& h : headers_) {
        if (same_name(h.name, name)) return true;
    }
    return false;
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
