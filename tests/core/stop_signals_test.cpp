#include "core/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace nodra {
namespace {

using namespace std::chrono_literals;

// Each case runs in a child process of its own (a death test), which the
// signals end.
class StopSignalsDeath : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Waits, at most a minute, for what the process's end makes moot.
void wait_for(const std::atomic<bool>& flag) {
    for (int i = 0; i < 6000 && !flag; ++i) std::this_thread::sleep_for(10ms);
}

// A drain that does not finish in time is cut: the process ends by the
// signal that started it once the limit has passed.
TEST_F(StopSignalsDeath, TheDrainLimitEndsTheProcessByTheFirstSignal) {
    EXPECT_EXIT(
        {
            std::atomic<bool> never{false};
            StopSignals stop([] { [[maybe_unused]] const auto written = write(STDERR_FILENO, "draining\n", 9); }, 200ms);
            kill(getpid(), SIGHUP);
            wait_for(never);
        },
        ::testing::KilledBySignal(SIGHUP), "draining");
}

TEST_F(StopSignalsDeath, ASecondSignalEndsTheProcessByItself) {
    EXPECT_EXIT(
        {
            std::atomic<bool> draining{false};
            StopSignals stop([&draining] { draining = true; }, 60s);
            kill(getpid(), SIGTERM);
            wait_for(draining);
            kill(getpid(), SIGINT);
            wait_for(std::atomic<bool>{false});
        },
        ::testing::KilledBySignal(SIGINT), "");
}

// The process ends by the signal that started the stop once the drain is
// over, as that signal's default action ends it; with none, nothing happens.
TEST_F(StopSignalsDeath, TheEndComesByTheReceivedSignal) {
    EXPECT_EXIT(
        {
            std::atomic<bool> draining{false};
            StopSignals stop([&draining] { draining = true; }, 60s);
            kill(getpid(), SIGTERM);
            wait_for(draining);
            stop.end_by_received_signal();
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_EXIT(
        {
            StopSignals stop([] {}, 60s);
            stop.end_by_received_signal();
            _exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace nodra
