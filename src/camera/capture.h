#pragma once

#include "core/error.h"
#include "core/http.h"

namespace nodra::camera {

// Every request the route table does not take: captured to cam.cml, logged,
// and for the camera's alarm and scan targets handled further.
// Opens cam.cml in the working directory, the file RequestAll captures to.
// Called once before serving, so that captures never need a free descriptor.
MaybeError open_capture_file();

boost::asio::awaitable<void> RequestAll(http::Request& r, http::ResponseWriter& w);

}  // namespace nodra::camera
