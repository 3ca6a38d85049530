#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "core/error.h"

// What passes between the service and the service manager that started it
// (systemd): the listening socket it may hand over, and the state changes
// it is told of. Without a service manager none of this does anything.
namespace nodra::service_manager {

// The listening socket the service manager passed, taken over once (its
// environment variables are removed): none when it passed none, an error
// when it passed something else than one listening TCP socket.
std::variant<std::monostate, int, Error> take_listener();

// Tells the service manager the service serves ("READY=1") or has begun to
// stop ("STOPPING=1"); not being heard is not a failure.
void notify(std::string_view state);

}  // namespace nodra::service_manager
