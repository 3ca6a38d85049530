#include "camera/curl_handles.h"

namespace nodra::camera::curl {
namespace {

// libcurl's global set-up must run once before any handle is made; a
// function-local static makes that safe from any thread.
bool global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

}  // namespace

EasyHandle make_easy() { return EasyHandle(global_init() ? curl_easy_init() : nullptr); }

MultiHandle make_multi() { return MultiHandle(global_init() ? curl_multi_init() : nullptr); }

}  // namespace nodra::camera::curl
