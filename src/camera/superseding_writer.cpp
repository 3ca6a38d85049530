#include "camera/superseding_writer.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <stop_token>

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

    // The writer's thread: writes the newest body waiting, then resolves
    // every waiter whose body is now written (or whose write failed or
    // threw), until asked to stop with nothing left to write. Nothing here
    // throws, so no waiter is ever left behind; moving waiters between lists
    // allocates nothing.
    void run(std::stop_token stop) noexcept {
        std::unique_lock lock(mu);
        while (arrived.wait(lock, stop, [this] { return last_seq > written_seq; })) {
            const std::string_view body = pending;
            const unsigned long long seq = last_seq;
            lock.unlock();
            MaybeError err;
            std::exception_ptr thrown;
            try {
                err = write(body);
            } catch (...) {
                thrown = std::current_exception();
            }
            lock.lock();
            written_seq = seq;
            // Waiters are queued in the order of their bodies.
            std::list<Waiter> finished;
            while (!waiters.empty() && waiters.front().seq <= seq) finished.splice(finished.end(), waiters, waiters.begin());
            lock.unlock();
            for (auto& w : finished) w.done(thrown, err);
            lock.lock();
        }
    }

    const Write write;
    std::mutex mu;
    std::condition_variable_any arrived;
    unsigned long long last_seq = 0;     // the newest body's
    unsigned long long written_seq = 0;  // the last body written's (or whose write failed)
    std::string_view pending;            // the newest body, held by its waiting store
    std::list<Waiter> waiters;
};

SupersedingWriter::SupersedingWriter(Write write)
    : state_(std::make_shared<State>(std::move(write))),
      thread_([state = state_](std::stop_token stop) { state->run(stop); }) {}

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
            {
                const std::lock_guard lock(state->mu);
                const unsigned long long seq = state->last_seq + 1;
                // The one step that may throw comes first, while nothing has changed.
                state->waiters.push_back({seq, std::move(done)});
                state->last_seq = seq;
                state->pending = body;  // supersedes any older body still waiting
            }
            state->arrived.notify_one();
        },
        asio::use_awaitable);
}

}  // namespace nodra::camera
