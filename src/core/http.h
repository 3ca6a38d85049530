#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"

// What a request handler sees of an HTTP exchange: the request, whose body
// it reads on demand, and a response writer whose reply the server sends
// once the handler has returned.
namespace nodra::http {

namespace asio = boost::asio;

// The most of a request body a handler reads: 1 MiB.
inline constexpr size_t kBodyLimit = 1 << 20;

// The body of a request, read whole up to a limit.
struct Body {
    std::string data;
    // BodyTooLarge() when the body runs past the limit (data then holds the
    // first `limit` bytes), BodyCutShort() when the connection ended before
    // the body did, or another failure of the connection.
    MaybeError error;
};

// The text of the condition a body past its limit fails with.
const Error& BodyTooLarge();
// The connection ended before the body did.
const Error& BodyCutShort();

// Implemented by the server's connection: the parts of a request that are
// read lazily.
class RequestSource {
public:
    virtual ~RequestSource() = default;
    virtual std::optional<std::string_view> header(std::string_view name) const = 0;
    virtual asio::awaitable<Body> read_body(size_t limit) = 0;
};

class Request {
public:
    // `path` must outlive the request, as the other views do.
    Request(RequestSource& source, std::string_view method, std::string_view target, std::string_view path,
            std::string_view raw_query, std::string_view remote_address)
        : source_(source),
          method_(method),
          target_(target),
          path_(path),
          raw_query_(raw_query),
          remote_address_(remote_address) {}

    std::string_view method() const { return method_; }
    // The request target exactly as sent on the request line.
    std::string_view target() const { return target_; }
    // The target's path with percent-escapes resolved.
    std::string_view path() const { return path_; }
    // The target's query, without the "?".
    std::string_view raw_query() const { return raw_query_; }
    // The peer's address and port, "1.2.3.4:5678" or "[::1]:5678".
    std::string_view remote_address() const { return remote_address_; }

    // The first value of a header (names compare without regard to case).
    std::optional<std::string_view> header(std::string_view name) const { return source_.header(name); }

    // Reads the body whole, at most `limit` bytes. Past the limit, the
    // connection is closed once the reply has been sent. A request that asked
    // for "100 Continue" gets it when the body is first read.
    asio::awaitable<Body> read_body(size_t limit) { return source_.read_body(limit); }

    // Where the records made while serving this request go: the request
    // log's batch (core/request_log.h), or none, for records written at once.
    log::Batch* records() const { return records_; }
    void hold_records(log::Batch* batch) { records_ = batch; }

private:
    RequestSource& source_;
    std::string_view method_;
    std::string_view target_;
    std::string_view path_;
    std::string_view raw_query_;
    std::string_view remote_address_;
    log::Batch* records_ = nullptr;
};

struct Header {
    std::string name;
    std::string value;
};

class ResponseWriter {
public:
    // Sets a header, replacing any earlier value of the same name. A reply
    // header never carries CR, LF or NUL, whatever the handler gives: each
    // becomes a space in a value, and a name that holds anything but visible
    // ASCII other than ":" is dropped.
    void set_header(std::string_view name, std::string_view value);
    bool has_header(std::string_view name) const;
    // Sets the status; the first call wins. Without a call the status is 200.
    void write_header(int status);
    void write(std::string_view data) { body_.append(data); }
    // Closes the connection once this reply has been sent.
    void close_after_reply() { close_ = true; }

    int status() const { return status_; }
    // The headers, sorted by name.
    std::vector<Header> headers() const;
    // The same as they go out: "Name: value\r\n" each.
    std::string_view header_lines() const { return lines_; }
    const std::string& body() const { return body_; }
    bool closes() const { return close_; }

    // Makes the writer as new for the next reply on a connection, keeping
    // the memory of a usual reply.
    void reset();

private:
    int status_ = 0;
    bool close_ = false;
    // The headers are kept as they are sent, in one buffer: a reply sets a
    // few, and each as two strings of its own would cost allocations.
    std::string lines_;
    std::string body_;
};

using Handler = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;

// The plain-text error reply: text/plain, nosniff, the status and the
// message followed by a line feed.
void write_error(ResponseWriter& w, int status, std::string_view message);

}  // namespace nodra::http
