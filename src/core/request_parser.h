#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>

// A request parser on Beast's own HTTP/1.1 grammar that keeps what a server
// needs of the head without building a header set: the request line and the
// fields are copied into one text that the connection keeps from request to
// request, so that a request of a few headers costs no allocation, no tree of
// fields and nothing to free. The body goes where the reader points it, a
// piece at a time, as with Beast's buffer_body.
namespace nodra::http {

// What a connection keeps of its requests' heads: reused from request to
// request, and given back when a large request has grown it past its working
// size, so that an idle connection holds little whatever it carried before.
struct RequestHead {
    struct Field {
        boost::beast::http::field known;  // unknown for a name Beast does not know
        size_t name_at, name_size, value_at, value_size;
    };
    std::string text;  // the method, the target and every field's name and value
    std::vector<Field> fields;
    size_t method_size = 0;
    size_t target_size = 0;  // the target follows the method
    unsigned version = 11;   // 10 or 11

    std::string_view method() const { return {text.data(), method_size}; }
    std::string_view target() const { return {text.data() + method_size, target_size}; }
    std::string_view name(const Field& f) const { return {text.data() + f.name_at, f.name_size}; }
    std::string_view value(const Field& f) const { return {text.data() + f.value_at, f.value_size}; }
    // Empties the head for the next request, giving back what a large one grew.
    void clear();

    // The first field of this kind, or nullptr.
    const Field* find(boost::beast::http::field known) const;
    // The first field of this name, compared without regard to case, or nullptr.
    const Field* find(std::string_view name) const;

    // Whether the head names its host as HTTP/1.1 asks: in one Host field
    // (an HTTP/1.0 head may leave it out) whose value is a host name, an
    // IPv4 address or a bracketed IP literal with an optional ":port", or is
    // empty. A server answers any other head with 400.
    bool host_is_valid() const;
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    // Clears `head` for the request to come; it is filled as the head is read.
    // Trailer fields after a chunked body are checked by the grammar but not
    // kept: they are no part of the head, and the head's text must not move
    // while a handler holds views of it.
    explicit RequestParser(RequestHead& head);

    // Once the head is read: the status a request is refused with because
    // its body's length cannot be told safely, or 0. A Transfer-Encoding
    // whose codings are anything but one final "chunked" (400 when chunked is
    // not last or comes twice, 501 for a coding the server does not apply),
    // one beside a Content-Length (400), or one in an HTTP/1.0 request (400)
    // leaves the end of the body in doubt: serving it could run the body's
    // bytes as the next request.
    int framing_refusal() const;

    // Parses what has come of the head, as put() does, and refuses a line
    // end other than CR LF (error::bad_line_ending) wherever it falls. The
    // grammar finds one only in a line it parses whole, and once a head has
    // come in pieces it parses nothing more until CR LF CR LF comes, which a
    // head with bare line feeds never sends: it would wait for its limit.
    // `unseen` is how many bytes at the end of `received` are new since the
    // last call: only those are looked at, and the one before them.
    size_t put_head(boost::asio::const_buffer received, size_t unseen, boost::beast::error_code& ec);

    // Where the next piece of the body goes: up to `size` bytes at `data`.
    void body_to(char* data, size_t size) {
        body_data_ = data;
        body_room_ = size;
    }
    // How much of the room given by body_to is still free.
    size_t body_room() const { return body_room_; }

private:
    using string_view = boost::beast::string_view;
    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                         boost::beast::error_code& ec) override;
    void on_response_impl(int, string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(boost::beast::http::field known, string_view name, string_view value,
                       boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override { ec = {}; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) override { ec = {}; }
    size_t on_body_impl(string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, boost::beast::error_code& ec) override { ec = {}; }
    size_t on_chunk_body_impl(std::uint64_t, string_view body, boost::beast::error_code& ec) override {
        return on_body_impl(body, ec);
    }
    void on_finish_impl(boost::beast::error_code& ec) override { ec = {}; }

    RequestHead& head_;
    char* body_data_ = nullptr;
    size_t body_room_ = 0;
};

}  // namespace nodra::http
