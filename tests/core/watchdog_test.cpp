#include "core/watchdog.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "core/server.h"
#include "http_client.h"
#include "tcp_queues.h"

namespace nodra::watchdog {
namespace {

using namespace std::chrono_literals;

// A heartbeat's story, one step a character: 'b' a beat, '+' a look that must
// find it beating, '-' one that must not.
const struct StoryCase {
    const char* name;
    const char* steps;
} kStories[] = {
    {"NewIsBeatingAtTheFirstLook", "+"},
    {"SilentSinceTheLastLookIsNot", "+-"},
    {"StaysStaleUntilItBeatsAgain", "+--b+"},
    {"ABeatCountsForTheNextLookOnly", "+b+-"},
    {"ABeatBeforeTheLastLookIsStale", "b+-b+-"},
    {"ManyBeatsBetweenLooksAreOne", "+bbb+-"},
};

class HeartbeatStory : public ::testing::TestWithParam<StoryCase> {};

TEST_P(HeartbeatStory, LooksFindWhatItDid) {
    Heartbeats set;
    Heartbeat beat({}, set);
    const std::string steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i] == 'b') {
            beat.beat();
        } else {
            EXPECT_EQ(set.look(), steps[i] == '+') << "step " << i << " of " << steps;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Heartbeats, HeartbeatStory, ::testing::ValuesIn(kStories),
                         [](const auto& info) { return std::string(info.param.name); });

// One stale heartbeat among beating ones is enough to stop the pings; one
// gone, or made since the last look, is not counted against them.
TEST(Heartbeats, OneStaleAmongManyFailsTheLook) {
    Heartbeats set;
    Heartbeat a({}, set), b({}, set);
    EXPECT_TRUE(set.look());
    a.beat();
    EXPECT_FALSE(set.look());
    a.beat();
    b.beat();
    EXPECT_TRUE(set.look());

    auto late = std::make_unique<Heartbeat>(std::function<void()>{}, set);
    a.beat();
    b.beat();
    EXPECT_TRUE(set.look()) << "a heartbeat made since the last look";
    a.beat();
    b.beat();
    EXPECT_FALSE(set.look()) << "the late one never beat";
    late.reset();
    a.beat();
    b.beat();
    EXPECT_TRUE(set.look()) << "the late one is gone";
}

// Each look asks every heartbeat to beat, after it has looked: what is asked
// to beat counts for the next look, not for the one that asked.
TEST(Heartbeats, ALookAsksEachToBeatForTheNext) {
    Heartbeats set;
    std::vector<Heartbeat*> asked;
    std::unique_ptr<Heartbeat> answers, silent;
    answers = std::make_unique<Heartbeat>([&] { answers->beat(); }, set);
    silent = std::make_unique<Heartbeat>([&] { asked.push_back(silent.get()); }, set);
    EXPECT_TRUE(set.look());
    EXPECT_EQ(asked.size(), 1u);
    silent->beat();
    EXPECT_TRUE(set.look());
    EXPECT_FALSE(set.look()) << "the silent one was asked but did not beat";
    EXPECT_EQ(asked.size(), 3u);
}

// The server's event loops beat when asked while they turn, and one stuck in
// a handler's call does not, until the call returns.
TEST(Heartbeats, AStuckServerLoopFailsTheLookUntilItTurnsAgain) {
    std::binary_semaphore started{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    http::Server server("127.0.0.1:0", [&](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        started.release();
        released.wait();  // blocks the loop's thread, as a stuck call would
        w.write("done");
        co_return;
    });
    ASSERT_FALSE(server.listen());
    std::promise<MaybeError> result;
    std::jthread serving([&] { result.set_value(server.serve()); });
    Heartbeats& set = Heartbeats::process();
    EXPECT_TRUE(testing::eventually([&] { return set.look(); })) << "the turning loops never beat";

    testing::Connection client(server.port());
    client.send(testing::make_request("GET", "/stuck"));
    ASSERT_TRUE(started.try_acquire_for(10s));
    set.look();  // may find the stuck loop's last beat, from before the call
    EXPECT_FALSE(set.look());
    EXPECT_FALSE(set.look());

    release.set_value();
    EXPECT_EQ(client.read_reply().body, "done");
    EXPECT_TRUE(testing::eventually([&] { return set.look(); })) << "the loop turns again";
    server.shutdown();
    EXPECT_EQ(result.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace nodra::watchdog
