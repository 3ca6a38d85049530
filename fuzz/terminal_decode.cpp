// The strict decoding of terminal event bodies: the first byte picks the
// status or the access event, the rest is the body, as an endpoint reads it.
// Beyond crashes and sanitizer reports it checks that a body it accepts
// holds exactly one JSON value and nothing after it but blanks, that a body
// refused as the peer's fault is answered 400 or 413, and that an accepted
// event can be dumped for its record; an access event's dump, printed from
// the bytes its identification was read from where they were kept, is the one
// its identification gives without them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/http.h"
#include "json/parser.h"
#include "terminal/decode.h"
#include "terminal/dump.h"
#include "terminal/model_json.h"

namespace {

namespace asio = boost::asio;
namespace http = nodra::http;
using nodra::fuzz::require;

// A request whose body is all there, with no headers.
class HeldBody : public http::RequestSource {
public:
    explicit HeldBody(std::string_view body) : body_(body) {}
    std::optional<std::string_view> header(std::string_view) const override { return std::nullopt; }
    asio::awaitable<http::Body> read_body(size_t limit) override {
        http::Body body{std::string(body_.substr(0, limit)), std::nullopt};
        if (body_.size() > limit) body.error = http::BodyTooLarge();
        co_return body;
    }

private:
    std::string_view body_;
};

void check_dump(const nodra::model::StatusRequest& event) {
    require(!nodra::model::dump(event).empty(), "an accepted event has a dump");
}

void check_dump(const nodra::model::AccessRequest& event) {
    const std::string text = nodra::model::dump(event);
    nodra::model::AccessRequest without = event;
    without.Identification.mutable_message();  // forgets the bytes
    require(text == nodra::model::dump(without), "an access event dumps alike from the bytes it was read from",
            text + " then " + nodra::model::dump(without));
}

template <class Event>
void decode(std::string_view body) {
    Event event;
    HeldBody source(body);
    http::Request request(source, "POST", "/", "/", "", "127.0.0.1:1");
    http::ResponseWriter writer;
    std::optional<nodra::terminal::DecodeFailure> failure;
    bool done = false;
    asio::io_context io;
    const nodra::terminal::RecordReader read = [&event](nodra::json::Reader& r, const nodra::json::Node& node) {
        nodra::model::read(r, node, event);
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            failure = co_await nodra::terminal::decodeJSONBody(writer, request, read);
            done = true;
        },
        asio::detached);
    io.run();
    require(done, "decoding a held body ends");

    if (!failure) {
        require(!nodra::json::parse_text(body).failure, "an accepted body is one JSON value", body);
        check_dump(event);
        return;
    }
    if (const auto* peer = std::get_if<nodra::terminal::malformedRequest>(&*failure)) {
        require(peer->status == 400 || peer->status == 413, "a refused body is answered 400 or 413", peer->msg);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const auto input = nodra::fuzz::pick_by_first_byte(data, size);
    if (!input) return -1;
    if (input->pick & 1) {
        decode<nodra::model::AccessRequest>(input->rest);
    } else {
        decode<nodra::model::StatusRequest>(input->rest);
    }
    return 0;
}
