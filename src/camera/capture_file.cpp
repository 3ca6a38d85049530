#include "camera/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace nodra::camera {
namespace asio = boost::asio;

struct CaptureFile::State {
    using Done = std::function<void(MaybeError)>;
    struct Waiter {
        unsigned long long seq;
        Done done;
    };

    explicit State(std::string path) : path(std::move(path)) {}
    ~State() {
        if (fd >= 0) ::close(fd);
    }

    // Truncates and rewrites the file with `body`, opening it again when the
    // path no longer names the file we hold. Called by one writer at a time.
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

    // Writes `body`, then whatever newer body arrived meanwhile, and resolves
    // every waiter whose body is now in the file (or whose write failed).
    void write_loop(std::string_view body, unsigned long long seq, Done own) {
        std::unique_lock lock(mu);
        waiters.push_back({seq, std::move(own)});
        for (;;) {
            lock.unlock();
            MaybeError err = write_whole(body);
            lock.lock();
            std::vector<Waiter> finished;
            std::erase_if(waiters, [&](Waiter& w) {
                if (w.seq > seq) return false;
                finished.push_back(std::move(w));
                return true;
            });
            bool more = pending_seq > seq;
            if (more) {
                body = pending;
                seq = pending_seq;
            } else {
                writing = false;
            }
            lock.unlock();
            for (auto& w : finished) w.done(err);
            lock.lock();
            if (!more) return;
        }
    }

    std::string path;
    int fd = -1;
    struct stat held {};  // of the file open at fd
    std::mutex mu;
    bool writing = false;
    unsigned long long last_seq = 0;
    std::string_view pending;  // the newest body waiting, held by its waiting writer
    unsigned long long pending_seq = 0;
    std::vector<Waiter> waiters;
};

CaptureFile::CaptureFile(std::string path) : state_(std::make_shared<State>(std::move(path))) {}
CaptureFile::~CaptureFile() = default;

// Not a coroutine: the store starts in an initiation that completes through
// the caller's handler, which is moved out before it runs so that it lives on
// the thread that resumes the caller and nowhere else.
asio::awaitable<MaybeError> CaptureFile::store(std::string_view body) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(MaybeError)>(
        [state = state_, body](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto work = asio::prefer(asio::get_associated_executor(*shared), asio::execution::outstanding_work.tracked);
            State::Done done = [shared, work](MaybeError err) {
                asio::post(work, [shared, err = std::move(err)]() mutable {
                    auto h = std::move(*shared);
                    h(std::move(err));
                });
            };
            std::unique_lock lock(state->mu);
            unsigned long long seq = ++state->last_seq;
            if (state->writing) {
                // Someone is writing: leave the body for them; it supersedes
                // any older body still waiting.
                state->pending = body;
                state->pending_seq = seq;
                state->waiters.push_back({seq, std::move(done)});
                return;
            }
            state->writing = true;
            lock.unlock();
            state->write_loop(body, seq, std::move(done));
        },
        asio::use_awaitable);
}

}  // namespace nodra::camera
