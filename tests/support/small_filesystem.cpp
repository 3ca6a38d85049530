/*
 * Gives a test a disk that can really run full: the constructor isolates the thread's mounts,
 * makes a directory and mounts on it. The first step that fails leaves its reason in why_ and ends
 * the construction, so later steps run only while ok() holds. fill() and free() then work through
 * one filler file in that directory.
 */
#include "small_filesystem.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nodra::testing {

namespace {

// Moves the calling thread into a mount namespace of its own once; "" or why not.
std::string private_mounts() {
    // Runs once per thread; the outcome, a failure too, is kept for each later object on that
    // thread.
    thread_local std::string why = [] {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("making the mounts private: ") + std::strerror(errno);
        }
        return std::string();
    }();
    return why;
}

constexpr const char* kFiller = "/filler";

}  // namespace

SmallFilesystem::SmallFilesystem(size_t bytes, bool read_only) : SmallFilesystem(bytes, read_only, "tmpfs") {}

SmallFilesystem::SmallFilesystem(size_t bytes, bool read_only, const char* type) {
    why_ = private_mounts();
    if (!ok()) return;
    char tmpl[] = "/tmp/nodra-disk-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        why_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = tmpl;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount(type, dir_.c_str(), type, read_only ? MS_RDONLY : 0, options.c_str()) != 0) {
        why_ = std::string("mount ") + type + " on " + dir_ + ": " + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallFilesystem::~SmallFilesystem() {
    // Unmounting comes first, since rmdir fails on a mount point; MNT_DETACH lets it succeed while
    // files there are still open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
}

bool SmallFilesystem::fill() {
    const int fd = ::open((dir_ + kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    static const char block[4096] = {};
    ssize_t n = 0;
    while ((n = ::write(fd, block, sizeof block)) > 0) {
    }
    // A last part-block, then nothing at all.
    while ((n = ::write(fd, block, 1)) > 0) {
    }
    // Read before close(), which may change errno.
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

void SmallFilesystem::free() { ::unlink((dir_ + kFiller).c_str()); }

}  // namespace nodra::testing
