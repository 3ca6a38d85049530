#include "camera/plate_sender.h"

#include <unistd.h>

#include "camera/http_post.h"
#include "camera/plate_outbox.h"
#include "core/log.h"

namespace nodra::camera {
namespace asio = boost::asio;

asio::awaitable<MaybeError> SendPlate(const PlateEvent& event) {
    const std::string json = plate_event_json(event);
    // One write for the whole line, so that the lines of alarms handled at
    // the same time never mix.
    log::write_all(STDOUT_FILENO, json + "\n");
    const std::string url = plate_receiver_url();
    const auto plate = event.find("Plate");
    const auto kept = co_await plate_outbox().keep(json, plate == event.end() ? std::string_view() : plate->second);
    SendResult reply = co_await sendRequest(url, "POST", json, kept ? std::string_view(kept->key) : std::string_view());
    if (kept) plate_outbox().first_attempt_ended(*kept, reply.answered);
    if (reply.error) co_return Error::wrap("can't send request: %w", *reply.error);
    log::debug().msg({"Response: ", reply.body});
    co_return std::nullopt;
}

}  // namespace nodra::camera
