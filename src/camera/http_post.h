#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nodra::camera {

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

// Ends every exchange under way ("can't send request: %w" around an aborted
// transfer) and the thread that runs them, and waits for it. Call once the
// service has stopped.
void stop_posting();

}  // namespace nodra::camera
