#include "terminal/endpoints.h"

#include "core/log.h"
#include "terminal/decode.h"
#include "terminal/dump.h"
#include "terminal/model_json.h"

namespace nodra::terminal {
namespace {

void answer_failure(http::Request& r, http::ResponseWriter& w, const DecodeFailure& failure) {
    if (const auto* peer = std::get_if<malformedRequest>(&failure)) {
        http::write_error(w, peer->status, peer->msg);
        return;
    }
    log::error(r.records()).msg(std::get<Error>(failure).text());
    http::write_error(w, 500, "Internal Server Error");
}

void set_success_headers(http::ResponseWriter& w) {
    w.set_header("Access-Control-Allow-Origin", "*");
    w.set_header("Content-Type", "application/json; charset=UTF-8");
}

// The one reply to every access event.
model::AccessResponse access_granted() {
    model::AccessResponse reply;
    reply.Message = "Access granted";
    reply.Action = model::Action{.Output = "1", .Input = "", .Timeout = std::chrono::seconds(5)};
    return reply;
}

// Its JSON text, or nothing when it cannot be encoded. The reply never
// changes, so it is encoded once, when the first access event is answered.
const std::optional<std::string>& encoded_access_granted() {
    static const std::optional<std::string> encoded = model::write(access_granted());
    return encoded;
}

// The debug record of an event, its dump made in the record itself.
template <class Event>
void log_request(http::Request& r, const Event& event) {
    log::debug(r.records()).msg_appended("Request: ", [&event](std::string& text) { model::append_dump(text, event); });
}

template <class Record>
RecordReader reader_for(Record& record) {
    return [&record](json::Reader& r, const json::Node& node) { model::read(r, node, record); };
}

}  // namespace

boost::asio::awaitable<void> RequestStarus(http::Request& r, http::ResponseWriter& w) {
    model::StatusRequest event;
    if (auto failure = co_await decodeJSONBody(w, r, reader_for(event))) {
        answer_failure(r, w, *failure);
        co_return;
    }
    set_success_headers(w);
    w.write_header(200);
    log_request(r, event);
    w.write("{}\n");
}

boost::asio::awaitable<void> RequestAccess(http::Request& r, http::ResponseWriter& w) {
    model::AccessRequest event;
    if (auto failure = co_await decodeJSONBody(w, r, reader_for(event))) {
        answer_failure(r, w, *failure);
        co_return;
    }
    const auto& reply = encoded_access_granted();
    if (!reply) {
        http::write_error(w, 400, "json: unsupported value in the access reply");
        co_return;
    }
    set_success_headers(w);
    w.write_header(200);
    log_request(r, event);
    w.write(*reply);
    w.write("\n");
}

}  // namespace nodra::terminal
