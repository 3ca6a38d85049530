#pragma once

#include <boost/asio/awaitable.hpp>

#include "camera/plate_event.h"
#include "camera/plate_receiver.h"
#include "core/error.h"

namespace nodra::camera {

// Prints the event's JSON as one line on standard output and posts it to the
// plate receiver (plate_receiver_url()), kept for retries first when the
// outbox is on (plate_outbox.h). Every status code counts as success;
// the reply's body is then logged at debug as "Response: " + body. A failed
// exchange returns "can't send request: %w" around the error of sendRequest.
boost::asio::awaitable<MaybeError> SendPlate(const PlateEvent& event);

}  // namespace nodra::camera
