#pragma once

#include <cstddef>
#include <string>

namespace nodra::testing {

// The gzip form of `size` bytes of `fill`, made without holding them: a
// small reply that inflates to as much as a test wants.
std::string gzip_of(char fill, size_t size);

}  // namespace nodra::testing
