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
        if (fd >= 0) ::close(fd);
    }

    // Truncates and rewrites the file with `body`, opening it again when the
    // path no longer names the file we hold.
    MaybeError write_whole(std::string_view body) {
        struct stat at_path {};
        bool same = fd >= 0 && ::stat(path.c_str(), &at_path) == 0 && at_path.st_ino == held.st_ino &&
                    at_path.st_dev == held.st_dev;
        if (!same) {
            if (fd >= 0) ::close(fd);
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return Error("open " + path + ": " + errno_text(errno));
            // The file we hold stays itself while it is open, so who it is
            // is asked once, not at every write.
            if (::fstat(fd, &held) != 0) {
                const int err = errno;
                ::close(fd);
                fd = -1;
                return Error("stat " + path + ": " + errno_text(err));
            }
        }
        // An empty file needs no truncating: every scan's empty body finds
        // the file as the scan before left it.
        const off_t size_now = same ? at_path.st_size : held.st_size;
        if (size_now != 0 && ::ftruncate(fd, 0) != 0) return Error("truncate " + path + ": " + errno_text(errno));
        size_t done = 0;
        while (done < body.size()) {
            ssize_t n = ::pwrite(fd, body.data() + done, body.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Error("write " + path + ": " + errno_text(n < 0 ? errno : EIO));
            done += static_cast<size_t>(n);
        }
        return std::nullopt;
    }

    std::string path;
    int fd = -1;
    struct stat held {};  // of the file open at fd
};

CaptureFile::CaptureFile(std::string path)
    : file_(std::make_shared<File>(std::move(path))),
      writer_([file = file_](std::string_view body) { return file->write_whole(body); }) {}
CaptureFile::~CaptureFile() = default;

asio::awaitable<MaybeError> CaptureFile::store(std::string_view body) { return writer_.store(body); }

}  // namespace nodra::camera
