// The accept loop meets an exception (an allocation that fails while a new
// connection is set up): serving ends with the server's error, as when
// accepting fails, instead of the server staying up and accepting nothing.
// In a binary of its own, since it replaces the global allocation functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include "core/server.h"
#include "http_client.h"

namespace {
// The thread whose next allocation fails, once.
std::atomic<std::thread::id> g_fail_next_allocation_on{};
}  // namespace

void* operator new(std::size_t size) {
    if (g_fail_next_allocation_on.load() == std::this_thread::get_id()) {
        g_fail_next_allocation_on = std::thread::id();
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// The replacement pairs malloc with free; the compiler, seeing free inside an
// operator delete, takes it for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace nodra::http {
namespace {

asio::awaitable<void> hello(Request&, ResponseWriter& w) {
    w.write("hello");
    co_return;
}

TEST(AcceptLoop, AnExceptionEndsServingWithTheServersError) {
    Server server("127.0.0.1:0", hello);
    ASSERT_FALSE(server.listen());
    std::promise<std::thread::id> serving_thread;
    std::promise<MaybeError> result;
    std::thread serving([&] {
        serving_thread.set_value(std::this_thread::get_id());
        result.set_value(server.serve());
    });
    // Served as usual first; the accept loop runs on the thread that serves.
    EXPECT_EQ(testing::exchange(testing::make_request("GET", "/"), server.port()).body, "hello");
    g_fail_next_allocation_on = serving_thread.get_future().get();
    testing::Connection next(server.port());  // its session cannot be made

    auto ended = result.get_future();
    const bool stopped = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(stopped) << "the server went on without accepting";
    if (!stopped) server.shutdown();
    serving.join();
    const MaybeError err = ended.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "accept tcp 127.0.0.1:0: std::bad_alloc");
}

}  // namespace
}  // namespace nodra::http
