#include "terminal/decode.h"

#include <string_view>

#include "json/parser.h"

namespace nodra::terminal {
namespace {

malformedRequest bad_request(std::string msg) { return {400, std::move(msg)}; }

DecodeFailure classify(const json::Failure& f) {
    using Kind = json::Failure::Kind;
    switch (f.kind) {
        case Kind::syntax:
            return bad_request("Request body contains badly-formed JSON (at position " + std::to_string(f.position) +
                               ")");
        case Kind::early_end: return bad_request("Request body contains badly-formed JSON");
        case Kind::wrong_type:
            return bad_request("Request body contains an invalid value for the " + json::quoted(f.path) + " field (at position " +
                               std::to_string(f.position) + ")");
        case Kind::unknown_field:
            // The key as the failure quoted it.
            return bad_request("Request body contains unknown field " + f.text.substr(json::kUnknownFieldPrefix.size()));
        case Kind::empty: return bad_request("Request body must not be empty");
        case Kind::too_large: return malformedRequest{413, "Request body must not be larger than 1MB"};
        case Kind::other: break;
    }
    return Error(f.text);
}

}  // namespace

boost::asio::awaitable<std::optional<DecodeFailure>> decodeJSONBody(http::ResponseWriter&, http::Request& r,
                                                                    const RecordReader& read_record) {
    if (auto type = r.header("Content-Type"); type && !type->empty() && *type != "application/json") {
        co_return malformedRequest{415, "Content-Type header is not application/json"};
    }

    http::Body body = co_await r.read_body(http::kBodyLimit);
    bool went_on = body.error && body.error->is(http::BodyTooLarge());
    // A body that ended before its announced length is the peer's fault: what
    // arrived is judged as it is, as a value that ends early.
    bool cut_short = body.error && body.error->is(http::BodyCutShort());
    // A connection that failed otherwise: what arrived is judged as it is; a
    // value it does not finish is the connection's fault, reported unchanged.
    bool connection_failed = body.error && !went_on && !cut_short;

    // The body stays put until the record has been read from it.
    json::Parsed parsed = json::parse(body.data, went_on, json::Text::in_place);
    if (parsed.failure) {
        if (connection_failed && parsed.failure->kind != json::Failure::Kind::syntax) co_return *body.error;
        co_return classify(*parsed.failure);
    }
    json::Reader reader;
    read_record(reader, parsed.value);
    if (const auto& failure = reader.failure()) co_return classify(*failure);
    // Reading on past the value would meet the limit or the broken connection.
    if (body.error || json::has_more(body.data, parsed.value.end, went_on)) {
        co_return bad_request("Request body must only contain a single JSON object");
    }
    co_return std::nullopt;
}

}  // namespace nodra::terminal
