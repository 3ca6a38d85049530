#include "core/request_log.h"

#include <chrono>

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"

namespace nodra {

namespace {
// Runs `f` on the event loop of `loop` once the loop has run what is ready
// now and what was queued before. A loop's own executor takes it straight
// into its queue: a general post of a coroutine's resumption goes through
// type-erased steps that cost more than the whole wait.
template <class F>
void run_after_ready_work(const boost::asio::any_io_executor& loop, F f) {
    namespace execution = boost::asio::execution;
    if (const auto* own = loop.target<boost::asio::io_context::executor_type>()) {
        boost::asio::require(*own, execution::blocking.never).execute(std::move(f));
    } else {
        boost::asio::post(loop, std::move(f));
    }
}

// Resumes the awaiting coroutine as run_after_ready_work runs a function.
boost::asio::awaitable<void> after_ready_work(const boost::asio::any_io_executor& loop) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [loop](auto resume) { run_after_ready_work(loop, std::move(resume)); }, boost::asio::use_awaitable);
}
}  // namespace

http::Handler Logger(http::Handler inner, std::string name, metrics::RouteRequests* counted) {
    return [inner = std::move(inner), name = std::move(name), counted](http::Request& r,
                                                               http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        // 1. Built in place: the handler's records, then this one.
        log::Batch records;
        r.hold_records(&records);
        co_await inner(r, w);
        r.hold_records(nullptr);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (counted) counted->observe(w.status(), elapsed);
        log::info(&records)
            .str("method", r.method())
            .str("uri", r.target())
            .str("name", name)
            .dur("duration", elapsed)
            .msg(name);
        // 2. Held per thread, with the write queued by the first to hold.
        const auto loop = co_await boost::asio::this_coro::executor;
        if (records.hold()) run_after_ready_work(loop, log::write_held);
        // 3. Written, then the reply: this request resumes behind the write.
        co_await after_ready_work(loop);
    };
}

}  // namespace nodra
