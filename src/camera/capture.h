#pragma once

#include "core/http.h"

namespace nodra::camera {

// Every request the route table does not take: captured to cam.cml, logged,
// and for the camera's alarm and scan targets handled further.
boost::asio::awaitable<void> RequestAll(http::Request& r, http::ResponseWriter& w);

}  // namespace nodra::camera
