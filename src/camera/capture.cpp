#include "camera/capture.h"

namespace nodra::camera {

// Placeholder until the capture lands: an empty 200.
boost::asio::awaitable<void> RequestAll(http::Request&, http::ResponseWriter&) { co_return; }

}  // namespace nodra::camera
