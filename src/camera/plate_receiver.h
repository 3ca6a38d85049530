#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace nodra::camera {

// Sets the plate receiver's address from the value of PLATE_RECEIVER_HOST: a
// host name or IPv4 address with an optional ":port" (1 to 65535). Until it is
// set the receiver is "localhost:80". An invalid value leaves the setting as
// it was and returns an error naming PLATE_RECEIVER_HOST. Meant to be called
// at start-up, before the first plate event is sent; it is only read after.
MaybeError configure_plate_receiver(std::string_view value);

// "http://" + the receiver's address + "/new-plate".
std::string plate_receiver_url();

}  // namespace nodra::camera
