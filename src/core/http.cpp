#include "core/http.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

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

// A header name is a token: letters, digits and !#$%&'*+-.^_`|~.
bool is_token(std::string_view name) {
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || kSymbols.find(c) != std::string_view::npos;
    });
}

// A value goes out on one line: a CR, LF or NUL in it, which could end the
// header or the head early, becomes a space.
std::string one_line(std::string_view value) {
    std::string line(value);
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    return line;
}
}  // namespace

void ResponseWriter::set_header(std::string_view name, std::string_view value) {
    if (!is_token(name)) return;  // could never go out as a header
    for (auto& h : headers_) {
        if (same_name(h.name, name)) {
            h.value = one_line(value);
            return;
        }
    }
    if (headers_.empty()) headers_.reserve(4);  // a reply sets two to four headers
    // Kept in the order they are sent in, by name.
    auto at = std::find_if(headers_.begin(), headers_.end(), [&](const Header& h) { return name < h.name; });
    headers_.insert(at, {std::string(name), one_line(value)});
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
