#include "camera/superseding_writer.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <list>
#include <mutex>

namespace nodra::camera {
namespace asio = boost::asio;

struct SupersedingWriter::State {
    // Resumes one store with what the write that held its body threw, or
    // else with that write's result. Resuming a caller fails only for want
    // of memory, and then nothing could resume it: the process ends.
    using Done = std::function<void(std::exception_ptr, MaybeError)>;
    struct Waiter {
        unsigned long long seq;
        Done done;
    };

    explicit State(Write write) : write(std::move(write)) {}

    // Run by the store that took the writer role: writes `body`, then the
    // newest body that arrived meanwhile, until none is left, and resolves
    // every waiter whose body is now written (or whose write failed or threw).
    // Nothing here throws, so the role is always given back and no waiter is
    // ever left behind; moving waiters between lists allocates nothing.
    void write_loop(std::string_view body, unsigned long long seq) noexcept {
        for (;;) {
            MaybeError err;
            std::exception_ptr thrown;
            try {
                err = write(body);
            } catch (...) {
                thrown = std::current_exception();
            }
            std::list<Waiter> finished;
            bool more = false;
            {
                std::lock_guard lock(mu);
                for (auto it = waiters.begin(); it != waiters.end();) {
                    auto next = std::next(it);
                    if (it->seq <= seq) finished.splice(finished.end(), waiters, it);
                    it = next;
                }
                more = pending_seq > seq;
                if (more) {
                    body = pending;
                    seq = pending_seq;
                } else {
                    writing = false;
                }
            }
            for (auto& w : finished) w.done(thrown, err);
            if (!more) return;
        }
    }

    const Write write;
    std::mutex mu;
    bool writing = false;
    unsigned long long last_seq = 0;
    std::string_view pending;  // the newest body waiting, held by its waiting writer
    unsigned long long pending_seq = 0;
    std::list<Waiter> waiters;
};

SupersedingWriter::SupersedingWriter(Write write) : state_(std::make_shared<State>(std::move(write))) {}
SupersedingWriter::~SupersedingWriter() = default;

// Not a coroutine: the store starts in an initiation that completes through
// the caller's handler, which is moved out before it runs so that it lives on
// the thread that resumes the caller and nowhere else. An exception the write
// threw is rethrown in the callers whose bodies it held.
asio::awaitable<MaybeError> SupersedingWriter::store(std::string_view body) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, MaybeError)>(
        [state = state_, body](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto work = asio::prefer(asio::get_associated_executor(*shared), asio::execution::outstanding_work.tracked);
            State::Done done = [shared, work](std::exception_ptr thrown, MaybeError err) noexcept {
                asio::post(work, [shared, thrown, err = std::move(err)]() mutable {
                    auto h = std::move(*shared);
                    h(thrown, std::move(err));
                });
            };
            std::unique_lock lock(state->mu);
            const unsigned long long seq = state->last_seq + 1;
            // The one step that may throw comes first, while nothing has changed.
            state->waiters.push_back({seq, std::move(done)});
            state->last_seq = seq;
            if (state->writing) {
                // Someone is writing: leave the body for them; it supersedes
                // any older body still waiting.
                state->pending = body;
                state->pending_seq = seq;
                return;
            }
            state->writing = true;
            lock.unlock();
            state->write_loop(body, seq);
        },
        asio::use_awaitable);
}

}  // namespace nodra::camera
