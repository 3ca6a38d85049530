// The outbox's retries under a clock and a receiver of the test's own: the
// wait between attempts, a plate dropped once, and a delivered plate that
// cannot be removed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "camera/plate_outbox.h"
#include "core/metrics.h"
#include "core/watchdog.h"
#include "stderr_capture.h"
#include "temporary_directory.h"

namespace nodra::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using camera::PlateOutbox;
using std::chrono::milliseconds;

// A receiver that fails the first `failures` posts and answers the rest, and
// a clock that moves only by the outbox's pauses, each of which it records.
class Surroundings {
public:
    explicit Surroundings(int failures) : failures_(failures) {}

    PlateOutbox::Surroundings make() {
        return {
            .post = [this](std::string_view body, std::string_view key) -> asio::awaitable<bool> {
                std::lock_guard lock(mu_);
                posts_.push_back({std::string(body), std::string(key), now_});
                changed_.notify_all();
                co_return static_cast<int>(posts_.size()) > failures_;
            },
            .pause = [this](milliseconds how_long) -> asio::awaitable<void> {
                std::lock_guard lock(mu_);
                pauses_.push_back(how_long);
                now_ += how_long;
                changed_.notify_all();
                co_return;
            },
            .now = [this] {
                std::lock_guard lock(mu_);
                return now_;
            },
        };
    }

    struct Post {
        std::string body;
        std::string key;
        std::chrono::system_clock::time_point when;
    };
    std::vector<Post> posts() const {
        std::lock_guard lock(mu_);
        return posts_;
    }
    std::vector<milliseconds> pauses() const {
        std::lock_guard lock(mu_);
        return pauses_;
    }
    // Waits (10 s at most) until `done` holds of the posts and pauses so far.
    bool wait_until(const std::function<bool(size_t posts, size_t pauses)>& done) const {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 10s, [&] { return done(posts_.size(), pauses_.size()); });
    }

private:
    const int failures_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::chrono::system_clock::time_point now_{std::chrono::hours(24 * 365 * 50)};
    std::vector<Post> posts_;
    std::vector<milliseconds> pauses_;
};

// A working directory of the test's own with the outbox's database in it,
// and a second connection to that database, as another process would hold.
class RetriesTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (other_ != nullptr) sqlite3_close(other_);
    }

    // Keeps one plate, as a camera's request does before its first attempt.
    static std::optional<PlateOutbox::Kept> keep(PlateOutbox& outbox, const std::string& plate) {
        asio::io_context camera;
        const std::string body = "{\"Plate\":\"" + plate + "\"}";
        auto kept = asio::co_spawn(camera, outbox.keep(body, plate), asio::use_future);
        camera.run();
        return kept.get();
    }
    // The same, and its first attempt failed.
    static void keep_one_that_failed(PlateOutbox& outbox, const std::string& plate) {
        const auto kept = keep(outbox, plate);
        ASSERT_TRUE(kept.has_value());
        outbox.first_attempt_ended(*kept, false);
    }

    sqlite3* other() {
        if (other_ == nullptr) sqlite3_open(path_.c_str(), &other_);
        return other_;
    }
    void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(other(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
    // Rows in the table (those that match `where`), waiting up to 10 s for
    // it to hold `want`.
    int rows_after_waiting_for(int want, const std::string& where = "") {
        const std::string sql = "SELECT count(*) FROM plate_events" + (where.empty() ? "" : " WHERE " + where);
        int rows = -1;
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            sqlite3_stmt* count = nullptr;
            sqlite3_prepare_v2(other(), sql.c_str(), -1, &count, nullptr);
            if (sqlite3_step(count) == SQLITE_ROW) rows = sqlite3_column_int(count, 0);
            sqlite3_finalize(count);
            if (rows == want) break;
            std::this_thread::sleep_for(10ms);
        }
        return rows;
    }

    TemporaryDirectory temporary_;
    const std::string dir_ = temporary_.path();
    const std::string path_ = dir_ + "/plates.db";
    sqlite3* other_ = nullptr;
};

TEST_F(RetriesTest, TheWaitBeforeEachRetryDoublesFromOneSecondUpToAMinute) {
    Surroundings around(9);
    PlateOutbox outbox;
    ASSERT_EQ(outbox.open(path_, std::chrono::hours(1), around.make()), std::nullopt);
    outbox.start_retrying();
    keep_one_that_failed(outbox, "SCHED1");
    ASSERT_TRUE(around.wait_until([](size_t posts, size_t) { return posts == 10; }));
    EXPECT_EQ(rows_after_waiting_for(0), 0);
    outbox.close();

    const std::vector<milliseconds> seconds = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s};
    EXPECT_EQ(around.pauses(), seconds);
    const auto posts = around.posts();
    ASSERT_EQ(posts.size(), 10u);
    for (const auto& post : posts) {
        EXPECT_EQ(post.body, posts.front().body);
        EXPECT_EQ(post.key, posts.front().key);
    }
}

TEST_F(RetriesTest, APlatePastItsWindowIsDroppedOnceAndNeverPostedAgain) {
    DescriptorCapture records;
    Surroundings around(1'000);
    PlateOutbox outbox;
    const auto dropped_before = metrics::counts().plates_dropped.value();
    ASSERT_EQ(outbox.open(path_, 10s, around.make()), std::nullopt);
    outbox.start_retrying();
    keep_one_that_failed(outbox, "LATE1");
    EXPECT_EQ(rows_after_waiting_for(0), 0);
    outbox.close();

    // Retries 1, 3 and 7 s after the failed attempt; the next turn, at 15 s, finds it past 10 s.
    EXPECT_EQ(around.posts().size(), 3u);
    EXPECT_EQ(metrics::counts().plates_dropped.value(), dropped_before + 1);
    const std::string text = records.text();
    EXPECT_EQ(std::regex_search(text, std::regex(R"("plate":"LATE1".*"Plate dropped, not delivered in time")")), true)
        << text;
    EXPECT_EQ(text.find("Plate dropped"), text.rfind("Plate dropped")) << text;
}

// Another process holds the database's write lock while the receiver answers.
TEST_F(RetriesTest, ADeliveredPlateThatCannotBeRemovedIsNeverPostedAgain) {
    DescriptorCapture records;
    Surroundings around(0);
    PlateOutbox outbox;
    ASSERT_EQ(outbox.open(path_, std::chrono::hours(1), around.make()), std::nullopt);
    keep_one_that_failed(outbox, "LOCK1");
    keep_one_that_failed(outbox, "LOCK2");
    ASSERT_EQ(rows_after_waiting_for(2, "failed_attempts = 1"), 2);
    exec("BEGIN IMMEDIATE");
    outbox.start_retrying();
    // Both delivered, then turns that cannot remove them back off.
    ASSERT_TRUE(around.wait_until([](size_t posts, size_t pauses) { return posts == 2 && pauses >= 3; }));
    const auto pauses = around.pauses();
    EXPECT_EQ(std::vector<milliseconds>(pauses.begin(), pauses.begin() + 3), (std::vector<milliseconds>{1s, 2s, 4s}));
    exec("COMMIT");
    EXPECT_EQ(rows_after_waiting_for(0), 0);
    outbox.close();

    EXPECT_EQ(around.posts().size(), 2u);
    const std::string text = records.text();
    // One record of the failed removals, not one a turn.
    EXPECT_EQ(std::regex_search(text, std::regex(R"("error":"remove the plate events: [^"]*locked[^"]*","message":"Plate outbox not written")")), true)
        << text;
    EXPECT_EQ(text.find("Plate outbox not written"), text.rfind("Plate outbox not written")) << text;
}

// The outbox's thread keeps the service manager's watchdog fed while it
// turns, and starves it while it is stuck in a call.
TEST_F(RetriesTest, AStuckOutboxThreadStopsTheWatchdogsPings) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stuck{false};
    PlateOutbox::Surroundings around = Surroundings(0).make();
    around.post = [&](std::string_view, std::string_view) -> asio::awaitable<bool> {
        stuck = true;
        released.wait();  // a call that does not come back
        co_return true;
    };
    around.now = [] { return std::chrono::system_clock::now(); };
    PlateOutbox outbox;
    ASSERT_EQ(outbox.open(path_, std::chrono::hours(1), around), std::nullopt);
    auto& beats = watchdog::Heartbeats::process();
    bool fed = false;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; !fed && std::chrono::steady_clock::now() < deadline;) {
        fed = beats.look();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(fed);

    keep_one_that_failed(outbox, "STUCK");
    outbox.start_retrying();
    for (auto deadline = std::chrono::steady_clock::now() + 10s; !stuck && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(stuck);
    beats.look();
    beats.look();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(beats.look());
    release.set_value();
    outbox.close();
}

// A crash left the journal with a frame that does not match its checksum:
// SQLite leaves it out with every transaction after it, and the record says
// how many were lost.
TEST_F(RetriesTest, AJournalDamagedByACrashIsReportedWithWhatWasLost) {
    Surroundings around(0);
    const std::string copy = dir_ + "/after-crash.db";
    {
        PlateOutbox outbox;
        ASSERT_EQ(outbox.open(path_, std::chrono::hours(1), around.make()), std::nullopt);
        for (const char* plate : {"WAL1", "WAL2", "WAL3", "WAL4", "WAL5"}) ASSERT_TRUE(keep(outbox, plate));
        // What a crash now would leave on the disk.
        std::filesystem::copy_file(path_, copy);
        std::filesystem::copy_file(path_ + "-wal", copy + "-wal");
    }
    // A byte of a page two thirds into the journal turns over.
    const auto frames = (std::filesystem::file_size(copy + "-wal") - 32) / (24 + 4096);
    {
        std::fstream wal(copy + "-wal", std::ios::in | std::ios::out | std::ios::binary);
        wal.seekp(static_cast<std::streamoff>(32 + (frames * 2 / 3) * (24 + 4096) + 24 + 2000));
        wal.put('\x5a');
    }

    DescriptorCapture records;
    PlateOutbox outbox;
    ASSERT_EQ(outbox.open(copy, std::chrono::hours(1), around.make()), std::nullopt);
    outbox.close();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM plate_events", -1, &count, nullptr);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    const int kept = sqlite3_column_int(count, 0);
    sqlite3_finalize(count);
    sqlite3_close(db);

    ASSERT_LT(kept, 5);
    const std::string text = records.text();
    EXPECT_NE(text.find(R"("transactions":)" + std::to_string(5 - kept) +
                        R"(,"message":"Plate outbox journal damaged, the plates of its last transactions are lost")"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace nodra::testing
