#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <utility>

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

// Makes `buffer`, a Beast flat buffer, hold exactly `capacity` bytes (at
// least what it holds), where growing it for more would double its size.
template <class FlatBuffer>
void resize_exactly(FlatBuffer& buffer, std::size_t capacity) {
    FlatBuffer resized(buffer.max_size());
    resized.commit(boost::asio::buffer_copy(resized.prepare(capacity), buffer.data()));
    buffer = std::move(resized);
}

// Returns the pages of memory freed so far to the system at once. The
// allocator keeps them for reuse otherwise, and jemalloc's decay, which would
// return them, moves only while the process allocates: for when much has
// just been freed by what will wait a long time, as idle connections do. Does
// nothing on an allocator without such a call.
void return_freed_pages();

}  // namespace nodra
