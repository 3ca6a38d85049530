#pragma once

#include <string_view>

namespace nodra::http {

// The content type of a reply body that the handler did not label, judged
// from its first 512 bytes: a few well-known signatures, otherwise plain
// UTF-8 text, or application/octet-stream for binary data.
std::string_view detect_content_type(std::string_view body);

}  // namespace nodra::http
