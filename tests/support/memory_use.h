#pragma once

#include <malloc.h>

#include <cstddef>

// What this process's allocator has handed out, for tests of the memory a
// server holds.
namespace nodra::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator keeps freed memory for itself and counts its own way.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Bytes the allocator has handed out and not had back, in this process.
inline size_t allocated_bytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace nodra::testing
