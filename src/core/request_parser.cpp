#include "core/request_parser.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "core/kept_memory.h"

namespace nodra::http {

namespace bhttp = boost::beast::http;

const RequestHead::Field* RequestHead::find(bhttp::field known) const {
    const auto it = std::find_if(fields.begin(), fields.end(), [known](const Field& f) { return f.known == known; });
    return it == fields.end() ? nullptr : &*it;
}

const RequestHead::Field* RequestHead::find(std::string_view wanted) const {
    // A name is mostly sent as it is asked for: the exact comparison first.
    const auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) {
        const std::string_view given = name(f);
        return given == wanted || boost::beast::iequals(given, boost::beast::string_view(wanted.data(), wanted.size()));
    });
    return it == fields.end() ? nullptr : &*it;
}

namespace {
bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The characters a host name may hold as they are: unreserved ones and
// sub-delimiters.
bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("-._~!$&'()*+,;=", c) != nullptr;
}

// A host name (reg-name), which an IPv4 address is too as text: name
// characters and percent-escapes, possibly none.
bool is_reg_name(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size() || !is_hex_digit(s[i + 1]) || !is_hex_digit(s[i + 2])) return false;
            i += 2;
        } else if (s[i] == '\0' || !is_name_char(s[i])) {
            return false;
        }
    }
    return true;
}

// What stands between the brackets of an IP literal: an IPv6 address, or a
// future version's "v" HEXDIGITS "." followed by name characters or colons.
bool is_ip_literal(std::string_view s) {
    if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
        const size_t dot = s.find('.');
        if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
        return std::all_of(s.begin() + 1, s.begin() + dot, is_hex_digit) &&
               std::all_of(s.begin() + dot + 1, s.end(), [](char c) { return c == ':' || is_name_char(c); });
    }
    char text[INET6_ADDRSTRLEN];
    in6_addr address;
    if (s.size() >= sizeof text) return false;
    *std::copy(s.begin(), s.end(), text) = '\0';
    return ::inet_pton(AF_INET6, text, &address) == 1;
}

// A Host field's value: a host and an optional ":" with the port's digits.
bool is_host_and_port(std::string_view value) {
    std::string_view port;
    if (value.starts_with('[')) {
        const size_t close = value.find(']');
        if (close == std::string_view::npos || !is_ip_literal(value.substr(1, close - 1))) return false;
        port = value.substr(close + 1);
    } else {
        const size_t colon = std::min(value.find(':'), value.size());
        if (!is_reg_name(value.substr(0, colon))) return false;
        port = value.substr(colon);
    }
    if (port.empty()) return true;
    return port[0] == ':' && std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}
}  // namespace

bool RequestHead::host_is_valid() const {
    const Field* host = nullptr;
    for (const Field& f : fields) {
        if (f.known != bhttp::field::host) continue;
        if (host != nullptr) return false;  // two, equal or not, leave the host in doubt
        host = &f;
    }
    if (host == nullptr) return version < 11;
    return is_host_and_port(value(*host));
}

void RequestHead::clear() {
    text.clear();
    fields.clear();
    give_back_if_grown(text);
    give_back_if_grown(fields);
    method_size = target_size = 0;
    version = 11;
}

RequestParser::RequestParser(RequestHead& head) : head_(head) { head_.clear(); }

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                    boost::beast::error_code& ec) {
    head_.text.append(method.data(), method.size()).append(target.data(), target.size());
    head_.method_size = method.size();
    head_.target_size = target.size();
    head_.version = static_cast<unsigned>(version);
    ec = {};
}

void RequestParser::on_field_impl(bhttp::field known, string_view name, string_view value, boost::beast::error_code& ec) {
    ec = {};
    if (is_header_done()) return;  // a trailer field
    const size_t name_at = head_.text.size();
    head_.text.append(name.data(), name.size()).append(value.data(), value.size());
    head_.fields.push_back({known, name_at, name.size(), name_at + name.size(), value.size()});
}

int RequestParser::framing_refusal() const {
    bool transfer_encoding = false, content_length = false;
    bool ends_chunked = false, chunked_not_last = false, other_coding = false;
    for (const RequestHead::Field& f : head_.fields) {
        if (f.known == bhttp::field::content_length) content_length = true;
        if (f.known != bhttp::field::transfer_encoding) continue;
        transfer_encoding = true;
        // The codings of every Transfer-Encoding field, in order; a coding
        // with parameters is not plain "chunked".
        std::string_view list = head_.value(f);
        while (!list.empty()) {
            const size_t comma = std::min(list.find(','), list.size());
            const std::string_view coding = trim_spaces(list.substr(0, comma));
            list.remove_prefix(std::min(comma + 1, list.size()));
            if (coding.empty()) continue;
            if (ends_chunked) chunked_not_last = true;
            ends_chunked = boost::beast::iequals(boost::beast::string_view(coding.data(), coding.size()), "chunked");
            if (!ends_chunked) other_coding = true;
        }
    }
    if (!transfer_encoding) return 0;
    if (content_length || head_.version < 11 || !ends_chunked || chunked_not_last || !chunked()) return 400;
    return other_coding ? 501 : 0;
}

size_t RequestParser::put_head(boost::asio::const_buffer received, size_t unseen, boost::beast::error_code& ec) {
    const size_t used = put(received, ec);
    if (ec != bhttp::error::need_more) return used;
    // What the parser took ends with CR LF. Of the rest, the byte before the
    // new ones is looked at again: a carriage return last time had nothing
    // after it yet.
    const std::string_view left(static_cast<const char*>(received.data()), received.size());
    size_t from = std::max(left.size() - std::min(unseen, left.size()), used);
    if (from > used) --from;
    for (size_t i = from; i < left.size(); ++i) {
        const bool bare_line_feed = left[i] == '\n' && (i == 0 || left[i - 1] != '\r');
        const bool lone_carriage_return = left[i] == '\r' && i + 1 < left.size() && left[i + 1] != '\n';
        if (bare_line_feed || lone_carriage_return) {
            ec = bhttp::error::bad_line_ending;
            break;
        }
    }
    return used;
}

size_t RequestParser::on_body_impl(string_view body, boost::beast::error_code& ec) {
    // As Beast's buffer_body: without room, or with too little, the reader
    // is asked for more.
    const size_t taken = std::min(body.size(), body_room_);
    if (taken > 0) std::memcpy(body_data_, body.data(), taken);
    body_data_ += taken;
    body_room_ -= taken;
    if (taken < body.size()) {
        ec = bhttp::error::need_buffer;
    } else {
        ec = {};
    }
    return taken;
}

}  // namespace nodra::http
