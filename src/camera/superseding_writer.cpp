#include "camera/superseding_writer.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

namespace nodra::camera {
namespace asio = boost::asio;

struct SupersedingWriter::State {
    using Done = std::function<void(MaybeError)>;
    struct Waiter {
        unsigned long long seq;
        Done done;
    };

    explicit State(Write write) : write(std::move(write)) {}

    // Writes `body`, then whatever newer body arrived meanwhile, and resolves
    // every waiter whose body is now written (or whose write failed).
    void write_loop(std::string_view body, unsigned long long seq, Done own) {
        std::unique_lock lock(mu);
        waiters.push_back({seq, std::move(own)});
        for (;;) {
            lock.unlock();
            MaybeError err = write(body);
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

    const Write write;
    std::mutex mu;
    bool writing = false;
    unsigned long long last_seq = 0;
    std::string_view pending;  // the newest body waiting, held by its waiting writer
    unsigned long long pending_seq = 0;
    std::vector<Waiter> waiters;
};

SupersedingWriter::SupersedingWriter(Write write) : state_(std::make_shared<State>(std::move(write))) {}
SupersedingWriter::~SupersedingWriter() = default;

// Not a coroutine: the store starts in an initiation that completes through
// the caller's handler, which is moved out before it runs so that it lives on
// the thread that resumes the caller and nowhere else.
asio::awaitable<MaybeError> SupersedingWriter::store(std::string_view body) {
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
