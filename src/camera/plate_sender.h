#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "camera/plate_event.h"
#include "camera/plate_receiver.h"
#include "core/error.h"

namespace nodra::camera {

// Four times the number of logical processors, fixed while the process
// starts: the connection-pool limits (idle connections, idle ones per host,
// connections per host) of an outbound client. They cannot bind: every
// exchange, a plate event's post and each retry of it from the outbox, has a
// client of its own that holds one connection at a time (a redirect's next
// one after it), and the limits are at least four. So none is set on
// libcurl. Its one multi handle runs the exchanges of every event, and its
// own limits (CURLMOPT_MAX_HOST_CONNECTIONS and the like) would bind across
// events, which separate clients never do; each transfer takes a fresh
// connection and closes it, so its cache keeps none idle.
extern const int concurrencyLimit;

// Prints the event's JSON as one line on standard output and posts it to the
// plate receiver (plate_receiver_url()), kept for retries first when the
// outbox is on (plate_outbox.h). Every status code counts as success;
// the reply's body is then logged at debug as "Response: " + body. A failed
// exchange returns "can't send request: %w" around the error of sendRequest.
boost::asio::awaitable<MaybeError> SendPlate(const PlateEvent& event);

// The reply's body, or why there is none (the body is then empty).
struct SendResult {
    std::string body;
    MaybeError error;
    bool answered = false;  // the final reply's header arrived, whatever became of its body
};

// One HTTP exchange through an outbound client made for it alone, on a new
// connection that is closed when the exchange ends. Only "POST" is supported:
// `body` goes out with a Content-Length and no Content-Type, and must stay
// alive until the exchange ends. Once the final reply's header has arrived,
// its status text ("200 OK") and then its code are logged at debug as
// "Status: ...". The body is read up to 1 MiB after decoding; a longer one
// ends the exchange. Errors: "can't create request: %w" (nothing was sent),
// "can't send request: %w" (no reply: no connection, a time limit passed, a
// malformed reply) and "can't read body: %w" (the header arrived, the body
// failed, ran out of time or was longer than 1 MiB). A non-empty
// `idempotency_key` goes out as the Idempotency-Key header's value.
boost::asio::awaitable<SendResult> sendRequest(std::string_view endpoint, std::string_view method,
                                               std::string_view body, std::string_view idempotency_key = {});

}  // namespace nodra::camera
