#include "camera/wal_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace nodra::camera {

namespace {

constexpr size_t kHeaderSize = 32;
constexpr size_t kFrameHeaderSize = 24;

std::uint32_t big_endian(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool read_at(int fd, unsigned char* into, size_t size, off_t offset) {
    return ::pread(fd, into, size, offset) == static_cast<ssize_t>(size);
}

}  // namespace

std::optional<std::int64_t> WalCheck::commits_lost(std::int64_t frames_taken) const {
    std::int64_t lost = 0;
    for (const std::int64_t frame : commit_frames) lost += frame > frames_taken ? 1 : 0;
    if (lost == 0) return std::nullopt;
    return lost;
}

WalCheck check_wal(const std::string& path) {
    WalCheck check;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return check;
    std::array<unsigned char, kHeaderSize> header{};
    const std::uint32_t magic = read_at(fd, header.data(), header.size(), 0) ? big_endian(header.data()) : 0;
    const std::uint32_t page_size = big_endian(header.data() + 8);
    // Frames of the journal's current run carry its header's two salts;
    // those an earlier run left behind carry others.
    if ((magic == 0x377f0682 || magic == 0x377f0683) && page_size >= 512 && page_size <= 65536) {
        const off_t frame_size = static_cast<off_t>(kFrameHeaderSize + page_size);
        std::array<unsigned char, kFrameHeaderSize> frame{};
        for (std::int64_t n = 1;; ++n) {
            const off_t at = static_cast<off_t>(kHeaderSize) + (n - 1) * frame_size;
            // Only a frame written whole counts: its last byte must be there.
            unsigned char last = 0;
            if (!read_at(fd, frame.data(), frame.size(), at) || !read_at(fd, &last, 1, at + frame_size - 1)) break;
            const bool current = big_endian(frame.data() + 8) == big_endian(header.data() + 16) &&
                                 big_endian(frame.data() + 12) == big_endian(header.data() + 20);
            // A commit frame gives the database's size in pages after it.
            if (current && big_endian(frame.data() + 4) != 0) check.commit_frames.push_back(n);
        }
    }
    ::close(fd);
    return check;
}

}  // namespace nodra::camera
