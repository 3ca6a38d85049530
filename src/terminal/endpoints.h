#pragma once

#include "core/http.h"

namespace nodra::terminal {

// POST /api/v1/events/status: the periodic status event of a terminal.
boost::asio::awaitable<void> RequestStarus(http::Request& r, http::ResponseWriter& w);
// POST /api/v1/events/access: an access event, always granted.
boost::asio::awaitable<void> RequestAccess(http::Request& r, http::ResponseWriter& w);

}  // namespace nodra::terminal
