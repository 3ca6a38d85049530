#include "camera/superseding_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace nodra::camera {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Guards the tests against a store that never returns: a stuck store fails
// the test instead of hanging it.
constexpr auto kHangGuard = 10s;

struct Outcome {
    bool done = false;
    MaybeError error;
    std::string thrown;
};

void spawn_store(asio::io_context& ioc, SupersedingWriter& writer, const std::string& body, Outcome& out) {
    asio::co_spawn(
        ioc,
        [&writer, &body, &out]() -> asio::awaitable<void> {
            try {
                out.error = co_await writer.store(body);
            } catch (const std::exception& e) {
                out.thrown = e.what();
            }
            out.done = true;
        },
        asio::detached);
}

TEST(SupersedingWriter, AWriteThatThrowsLeavesTheWriterRoleFree) {
    std::vector<std::string> written;
    SupersedingWriter writer([&](std::string_view body) -> MaybeError {
        written.emplace_back(body);
        if (body == "boom") throw std::runtime_error("disk on fire");
        if (body == "refused") return Error("refused");
        return std::nullopt;
    });
    const std::string boom = "boom", refused = "refused", next = "next";
    Outcome first, second, third;
    asio::io_context ioc;
    // One store after another: none is superseded.
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            for (auto [body, out] : {std::pair{&boom, &first}, {&refused, &second}, {&next, &third}}) {
                try {
                    out->error = co_await writer.store(*body);
                } catch (const std::exception& e) {
                    out->thrown = e.what();
                }
                out->done = true;
            }
        },
        asio::detached);
    ioc.run_for(kHangGuard);

    ASSERT_TRUE(first.done && second.done && third.done);
    EXPECT_EQ(first.thrown, "disk on fire");
    ASSERT_TRUE(second.error);
    EXPECT_EQ(second.error->text(), "refused");
    EXPECT_EQ(third.thrown, "");
    EXPECT_FALSE(third.error);
    EXPECT_EQ(written, (std::vector<std::string>{"boom", "refused", "next"}));
}

// A write that waits for the disk keeps its caller's loop waiting for
// nothing: the loop runs what else it has meanwhile, here the very handler
// the write waits for.
TEST(SupersedingWriter, TheCallersLoopServesOthersWhileABodyIsWritten) {
    std::promise<void> loop_served;
    SupersedingWriter writer([served = loop_served.get_future().share()](std::string_view) -> MaybeError {
        if (served.wait_for(kHangGuard) != std::future_status::ready) return Error("the caller's loop was held");
        return std::nullopt;
    });
    const std::string body = "body";
    Outcome out;
    asio::io_context ioc;
    spawn_store(ioc, writer, body, out);
    asio::post(ioc, [&] { loop_served.set_value(); });
    ioc.run_for(2 * kHangGuard);

    ASSERT_TRUE(out.done);
    EXPECT_FALSE(out.error) << out.error->text();
}

// Bodies arrive while a write is under way; one of the writes throws. Every
// store returns, each with the outcome of the write that held its body, and
// the writer serves the next store afterwards.
TEST(SupersedingWriter, EveryWaiterIsResolvedWhenAWriteThrows) {
    struct Case {
        std::string throwing;         // the body whose write throws
        std::string first_thrown;     // what the first store sees
        std::string waiters_thrown;   // what the two stores that waited see
    } cases[] = {
        {"first", "disk on fire", ""},
        {"newest", "", "disk on fire"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.throwing);
        const std::string first = "first", older = "older", newest = "newest", later = "later";
        Outcome first_out, older_out, newest_out, later_out;
        asio::io_context ioc, waiting;
        std::vector<std::string> written;
        SupersedingWriter* self = nullptr;
        SupersedingWriter writer([&](std::string_view body) -> MaybeError {
            written.emplace_back(body);
            if (body == first) {
                // Two more stores arrive while the first body is written.
                spawn_store(waiting, *self, older, older_out);
                spawn_store(waiting, *self, newest, newest_out);
                waiting.poll();
            }
            if (body == c.throwing) throw std::runtime_error("disk on fire");
            return std::nullopt;
        });
        self = &writer;
        spawn_store(ioc, writer, first, first_out);
        ioc.run_for(kHangGuard);
        waiting.run_for(kHangGuard);

        ASSERT_TRUE(first_out.done && older_out.done && newest_out.done);
        EXPECT_EQ(first_out.thrown, c.first_thrown);
        EXPECT_EQ(older_out.thrown, c.waiters_thrown);  // superseded: the newest body's outcome
        EXPECT_EQ(newest_out.thrown, c.waiters_thrown);
        EXPECT_FALSE(older_out.error || newest_out.error);
        EXPECT_EQ(written, (std::vector<std::string>{"first", "newest"}));

        ioc.restart();
        spawn_store(ioc, writer, later, later_out);
        ioc.run_for(kHangGuard);
        ASSERT_TRUE(later_out.done);
        EXPECT_EQ(later_out.thrown, "");
        EXPECT_EQ(written.back(), "later");
    }
}

}  // namespace
}  // namespace nodra::camera
