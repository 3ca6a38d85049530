#pragma once

#include <string>

namespace nodra::testing {

// A tmpfs of a few kilobytes mounted on a new directory, seen only by the calling
// thread and the processes it starts from then on: the first one moves that
// thread into a mount namespace of its own, where nothing propagates back.
// Needs the right to mount (root); where that is not allowed, ok() is false
// and why() says what failed, so the test can skip.
class SmallFilesystem {
public:
    // Mounts a tmpfs of `bytes` (read-only when asked) on a new directory.
    explicit SmallFilesystem(size_t bytes, bool read_only = false);
    // Mounts a ramfs instead: no limit of size, and no room set aside ahead
    // of a write (fallocate is not supported).
    static SmallFilesystem without_fallocate() { return SmallFilesystem(0, false, "ramfs"); }
    ~SmallFilesystem();
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& path() const { return dir_; }
    const std::string& why() const { return why_; }

    // Fills what room is left with a file of its own; false if that failed
    // other than for want of room.
    bool fill();
    // Gives the room fill() took back.
    void free();

private:
    SmallFilesystem(size_t bytes, bool read_only, const char* type);
    std::string dir_;
    std::string why_;
    bool mounted_ = false;
};

}  // namespace nodra::testing
