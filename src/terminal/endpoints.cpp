#include "terminal/endpoints.h"

namespace nodra::terminal {

// Placeholders until the event decoding lands: an empty 200.
boost::asio::awaitable<void> RequestStarus(http::Request&, http::ResponseWriter&) { co_return; }
boost::asio::awaitable<void> RequestAccess(http::Request&, http::ResponseWriter&) { co_return; }

}  // namespace nodra::terminal
