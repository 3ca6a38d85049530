#include "core/request_parser.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace nodra::http {

namespace bhttp = boost::beast::http;

const RequestHead::Field* RequestHead::find(bhttp::field known) const {
    const auto it = std::find_if(fields.begin(), fields.end(), [known](const Field& f) { return f.known == known; });
    return it == fields.end() ? nullptr : &*it;
}

const RequestHead::Field* RequestHead::find(std::string_view wanted) const {
    const auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) {
        return boost::beast::iequals(name(f), boost::beast::string_view(wanted.data(), wanted.size()));
    });
    return it == fields.end() ? nullptr : &*it;
}

RequestParser::RequestParser(RequestHead& head) : head_(head) {
    head_.text.clear();
    head_.fields.clear();
    head_.method_size = head_.target_size = 0;
    head_.version = 11;
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                    boost::beast::error_code& ec) {
    head_.text.append(method.data(), method.size()).append(target.data(), target.size());
    head_.method_size = method.size();
    head_.target_size = target.size();
    head_.version = static_cast<unsigned>(version);
    ec = {};
}

void RequestParser::on_field_impl(bhttp::field known, string_view name, string_view value, boost::beast::error_code& ec) {
    const size_t name_at = head_.text.size();
    head_.text.append(name.data(), name.size()).append(value.data(), value.size());
    head_.fields.push_back({known, name_at, name.size(), name_at + name.size(), value.size()});
    ec = {};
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
