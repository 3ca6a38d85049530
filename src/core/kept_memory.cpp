#include "core/kept_memory.h"

// jemalloc's control call, there when the process runs on jemalloc as the
// service does; the tests and the sanitized builds run on other allocators.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value,
                       std::size_t new_size) __attribute__((weak));

namespace nodra {

void return_freed_pages() {
    // Arena 4096 stands for every arena (MALLCTL_ARENAS_ALL).
    if (mallctl != nullptr) mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

}  // namespace nodra
