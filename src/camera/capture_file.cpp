#include "camera/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nodra::camera {
namespace asio = boost::asio;

struct CaptureFile::File {
    explicit File(std::string path) : path(std::move(path)) {}
    ~File() {
        for (int d : {fd, reserve}) {
            if (d >= 0) ::close(d);
        }
    }

    // Makes `fd` the file now at the path, opened for writing without
    // truncating (created 0644 when missing), and keeps a descriptor in
    // reserve. Reopening gives up the reserve's slot for the open and then
    // puts the new file in the old descriptor's slot, so it needs no free
    // descriptor: when the process has none left, the capture still goes on.
    // (Another thread's open may take the freed slot in between; this open
    // then fails and the next store tries again.)
    MaybeError reopen() {
        if (reserve >= 0) {
            ::close(reserve);
            reserve = -1;
        }
        const int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (opened < 0) return failed("open", errno);
        // The file we hold stays itself while it is open, so who it is is
        // asked once, not at every write.
        struct stat now {};
        if (::fstat(opened, &now) != 0) {
            const int err = errno;
            ::close(opened);
            return failed("stat", err);
        }
        held = now;
        if (fd >= 0 && ::dup3(opened, fd, O_CLOEXEC) >= 0) {
            reserve = opened;
        } else {
            if (fd >= 0) ::close(fd);
            fd = opened;
            keep_reserve();
        }
        return std::nullopt;
    }

    // Truncates and rewrites the file with `body`, opening it again when the
    // path no longer names the file we hold.
    MaybeError write_whole(std::string_view body) {
        struct stat at_path {};
        bool same = fd >= 0 && ::stat(path.c_str(), &at_path) == 0 && at_path.st_ino == held.st_ino &&
                    at_path.st_dev == held.st_dev;
        if (!same) {
            if (auto err = reopen()) return err;
        }
        // An empty file needs no truncating: every scan's empty body finds
        // the file as the scan before left it.
        const off_t size_now = same ? at_path.st_size : held.st_size;
        if (size_now != 0 && ::ftruncate(fd, 0) != 0) return failed("truncate", errno);
        size_t done = 0;
        while (done < body.size()) {
            ssize_t n = ::pwrite(fd, body.data() + done, body.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return failed("write", n < 0 ? errno : EIO);
            done += static_cast<size_t>(n);
        }
        return std::nullopt;
    }

    // After a failed open the reserve is taken again, when a slot is free.
    Error failed(std::string_view what, int err) {
        keep_reserve();
        return Error(std::string(what) + " " + path + ": " + errno_text(err));
    }

    void keep_reserve() {
        if (fd >= 0 && reserve < 0) reserve = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }

    std::string path;
    int fd = -1;
    int reserve = -1;     // any descriptor: its slot is what is kept
    struct stat held {};  // of the file open at fd
};

CaptureFile::CaptureFile(std::string path)
    : file_(std::make_shared<File>(std::move(path))),
      writer_([file = file_](std::string_view body) { return file->write_whole(body); }) {}
CaptureFile::~CaptureFile() = default;

MaybeError CaptureFile::open() { return file_->reopen(); }

asio::awaitable<MaybeError> CaptureFile::store(std::string_view body) { return writer_.store(body); }

}  // namespace nodra::camera
