#pragma once

#include "core/http.h"

namespace nodra {

// The service's router: the two terminal events, each behind the request
// log, and the camera capture for everything else.
http::Handler NewRouter();

}  // namespace nodra
