#include "camera/capture_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nodra::camera {
namespace asio = boost::asio;

namespace {

// Writes all of `bytes`; false with errno set when that fails.
bool write_all(int fd, std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

struct CaptureFile::File {
    explicit File(std::string path) : path(path), beside(path + ".new") {}
    ~File() {
        for (int d : {held, reserve}) {
            if (d >= 0) ::close(d);
        }
    }

    MaybeError open() {
        ::unlink(beside.c_str());
        give_up_reserve();
        const int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (opened < 0) {
            const int err = errno;
            return failed("open " + path, err);
        }
        hold(opened);
        return std::nullopt;
    }

    // Writes `body` beside the file and renames it over the file. The new
    // file takes the reserve's slot; when the store fails, the file beside is
    // removed before it is closed, so that what it took of the disk is free
    // again.
    MaybeError write_whole(std::string_view body) {
        give_up_reserve();
        const int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int err = errno;
            return failed("open " + beside, err);
        }
        const bool written = write_all(fd, body);
        if (!written || ::rename(beside.c_str(), path.c_str()) != 0) {
            const int err = errno;
            ::unlink(beside.c_str());
            ::close(fd);
            return failed(written ? "rename " + beside + " to " + path : "write " + beside, err);
        }
        hold(fd);
        return std::nullopt;
    }

    // Makes `opened` the file held, in the slot of the one held before, and
    // keeps a reserve: the old file's space is freed once it is no longer
    // named, and no slot more than the two is taken. (Another thread's open
    // may take a slot given up meanwhile; a later store then tries again.)
    void hold(int opened) {
        if (held >= 0 && ::dup3(opened, held, O_CLOEXEC) >= 0) {
            reserve = opened;
        } else {
            if (held >= 0) ::close(held);
            held = opened;
            keep_reserve();
        }
    }

    void give_up_reserve() {
        if (reserve >= 0) ::close(reserve);
        reserve = -1;
    }

    void keep_reserve() {
        if (held >= 0 && reserve < 0) reserve = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
    }

    // After a failure the reserve is taken again, when a slot is free.
    Error failed(const std::string& what, int err) {
        keep_reserve();
        return Error(what + ": " + errno_text(err));
    }

    const std::string path;
    const std::string beside;  // where a body is written before it is renamed over the file
    int held = -1;             // the file, as last stored or opened
    int reserve = -1;          // the same file: its slot is what is kept
};

CaptureFile::CaptureFile(std::string path)
    : file_(std::make_shared<File>(std::move(path))),
      writer_([file = file_](std::string_view body) { return file->write_whole(body); }) {}
CaptureFile::~CaptureFile() = default;

MaybeError CaptureFile::open() { return file_->open(); }

asio::awaitable<MaybeError> CaptureFile::store(std::string_view body) { return writer_.store(body); }

}  // namespace nodra::camera
