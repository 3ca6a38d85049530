#include "camera/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

namespace nodra::camera {
namespace asio = boost::asio;

namespace {

// Writes all of `bytes` at `offset`, or where the file's offset is when none;
// false with errno set when that fails.
bool write_all(int fd, std::string_view bytes, std::optional<off_t> offset = std::nullopt) {
    for (size_t done = 0; done < bytes.size();) {
        const char* from = bytes.data() + done;
        const size_t left = bytes.size() - done;
        const ssize_t n = offset ? ::pwrite(fd, from, left, *offset + static_cast<off_t>(done)) : ::write(fd, from, left);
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
        const auto length = open_path();
        return std::holds_alternative<Error>(length) ? std::get<Error>(length) : MaybeError();
    }

    // Room for `body` is taken first, past what the file holds, so that a
    // body that does not fit fails before a byte of the file has changed;
    // then it is written over the old one in place and the file cut to its
    // length. Where the filesystem cannot set room aside, the body is
    // written beside and renamed over the file instead.
    MaybeError write_whole(std::string_view body) {
        auto held_length = length_held();
        if (auto* err = std::get_if<Error>(&held_length)) return *err;
        const off_t old_length = std::get<off_t>(held_length);
        const auto length = static_cast<off_t>(body.size());
        if (length > old_length && ::fallocate(held, 0, old_length, length - old_length) != 0) {
            const int err = errno;
            if (err == EOPNOTSUPP) return write_beside(body);
            // Some filesystems keep what they set aside before running out.
            [[maybe_unused]] const int cut = ::ftruncate(held, old_length);
            return failed("write " + path, err);
        }
        if (!write_all(held, body, 0) || ::ftruncate(held, length) != 0) {
            const int err = errno;
            return failed("write " + path, err);
        }
        return std::nullopt;
    }

    // How long the file held is, when it is still the one at the path; else
    // the file at the path is opened (created when missing), held, and its
    // length given.
    std::variant<off_t, Error> length_held() {
        struct stat named {};
        if (held >= 0 && ::lstat(path.c_str(), &named) == 0 && named.st_dev == held_dev && named.st_ino == held_ino) {
            return named.st_size;
        }
        return open_path();
    }

    // Opens the file at the path, never through a link, and holds it. (Not
    // blocking: a FIFO in its place fails the stores instead of holding the
    // writer for good.)
    std::variant<off_t, Error> open_path() {
        give_up_reserve();
        const int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (opened < 0) {
            const int err = errno;
            return failed("open " + path, err);
        }
        struct stat st {};
        if (::fstat(opened, &st) != 0) {
            const int err = errno;
            ::close(opened);
            return failed("open " + path, err);
        }
        hold(opened, st);
        return st.st_size;
    }

    // Writes `body` to a new file beside the file (never one that was there:
    // a file or link left in its place fails the store) and renames it over
    // the file. The new file takes the reserve's slot; when the store fails,
    // the file beside is removed before it is closed, so that what it took
    // of the disk is free again.
    MaybeError write_beside(std::string_view body) {
        give_up_reserve();
        const int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int err = errno;
            return failed("open " + beside, err);
        }
        struct stat st {};
        const bool written = write_all(fd, body) && ::fstat(fd, &st) == 0;
        if (!written || ::rename(beside.c_str(), path.c_str()) != 0) {
            const int err = errno;
            ::unlink(beside.c_str());
            ::close(fd);
            return failed(written ? "rename " + beside + " to " + path : "write " + beside, err);
        }
        hold(fd, st);
        return std::nullopt;
    }

    // Makes `opened` (described by `st`) the file held, in the slot of the
    // one held before, and keeps a reserve: the old file's space is freed
    // once it is no longer named, and no slot more than the two is taken.
    // (Another thread's open may take a slot given up meanwhile; a later
    // store then tries again.)
    void hold(int opened, const struct stat& st) {
        if (held >= 0 && ::dup3(opened, held, O_CLOEXEC) >= 0) {
            reserve = opened;
        } else {
            if (held >= 0) ::close(held);
            held = opened;
            keep_reserve();
        }
        held_dev = st.st_dev;
        held_ino = st.st_ino;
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
    dev_t held_dev = 0;        // which file is held, to tell whether the path still names it
    ino_t held_ino = 0;
};

CaptureFile::CaptureFile(std::string path)
    : file_(std::make_shared<File>(std::move(path))),
      writer_([file = file_](std::string_view body) { return file->write_whole(body); }) {}
CaptureFile::~CaptureFile() = default;

MaybeError CaptureFile::open() { return file_->open(); }

asio::awaitable<MaybeError> CaptureFile::store(std::string_view body) { return writer_.store(body); }

}  // namespace nodra::camera
