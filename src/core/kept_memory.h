#pragma once

#include <cstddef>

// Buffers that a connection or a thread reuses from one request to the next
// keep what a usual request or reply needs; one that a large request or reply
// has grown gives that memory back once it is done, so that what waits holds
// little whatever it carried before.
namespace nodra {

// The most a reused buffer keeps, in bytes, between uses.
inline constexpr std::size_t kKeptBufferBytes = 16 << 10;

// Gives back what `buffer` holds beyond its contents when its capacity has
// grown past kKeptBufferBytes. Emptied first, it keeps nothing.
template <class Buffer>
void give_back_if_grown(Buffer& buffer) {
    std::size_t bytes = buffer.capacity();
    if constexpr (requires { typename Buffer::value_type; }) bytes *= sizeof(typename Buffer::value_type);
    if (bytes > kKeptBufferBytes) buffer.shrink_to_fit();
}

}  // namespace nodra
