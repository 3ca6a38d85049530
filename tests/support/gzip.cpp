/*
 * Compresses a run of one repeated byte by feeding zlib the same block, at most 1 MiB, again and
 * again, so the input takes no more memory than that block.
 */
#include "gzip.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace nodra::testing {

std::string gzip_of(char fill, size_t size) {
    z_stream z{};
    constexpr int kGzipWindow = 15 + 16;  // the largest window, with a gzip header and trailer
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindow, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string input(std::min<size_t>(size, 1 << 20), fill);
    std::string out;
    char buffer[1 << 16];
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        // For 2.5 MiB the rounds take 1, 1 and 0.5 MiB, and the last passes Z_FINISH. A size of 0
        // finishes in the first round.
        const size_t take = std::min(size, input.size());
        size -= take;
        z.next_in = reinterpret_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(take);
        const int flush = size == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer may mean deflate holds more, so it is called again until room is
        // left over.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            result = deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

}  // namespace nodra::testing
