// Cancellation running down a tree of contexts, and the queue that hands
// results between threads.
#include "core/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace nodra {
namespace {

using namespace std::chrono_literals;

// root - parent - child - grandchild, and a sibling of parent.
struct Tree {
    std::shared_ptr<Context> root = Context::background();
    std::shared_ptr<Context> parent = Context::with_cancel(root);
    std::shared_ptr<Context> sibling = Context::with_cancel(root);
    std::shared_ptr<Context> child = Context::with_cancel(parent);
    std::shared_ptr<Context> grandchild = Context::with_cancel(child);
};

TEST(Context, CancellingReachesEveryDescendantAndNothingAbove) {
    Tree t;
    EXPECT_FALSE(t.child->cancelled());
    t.parent->cancel();
    EXPECT_TRUE(t.parent->cancelled());
    EXPECT_TRUE(t.child->cancelled());
    EXPECT_TRUE(t.grandchild->cancelled());
    EXPECT_FALSE(t.root->cancelled());
    EXPECT_FALSE(t.sibling->cancelled());

    t.root->cancel();
    EXPECT_TRUE(t.sibling->cancelled());
}

TEST(Context, CancellingAChildLeavesItsParentAlone) {
    Tree t;
    t.grandchild->cancel();
    EXPECT_TRUE(t.grandchild->cancelled());
    EXPECT_FALSE(t.child->cancelled());
    EXPECT_FALSE(t.parent->cancelled());
}

TEST(Context, AChildOfACancelledContextStartsCancelled) {
    auto parent = Context::with_cancel(Context::background());
    parent->cancel();
    auto child = Context::with_cancel(parent);
    EXPECT_TRUE(child->cancelled());
    EXPECT_TRUE(Context::with_cancel(child)->cancelled());
}

TEST(Context, ACancelOutlivesChildrenThatAreGone) {
    Tree t;
    t.child.reset();
    t.grandchild.reset();
    t.parent->cancel();
    EXPECT_TRUE(t.parent->cancelled());
}

// Whether wait() on `context` returns within ten seconds. A wait that never
// returns is left behind on its own thread, so that the test fails, not hangs.
bool wait_returns(std::shared_ptr<Context> context) {
    auto returned = std::make_shared<std::promise<void>>();
    auto done = returned->get_future();
    std::thread([context, returned] {
        context->wait();
        returned->set_value();
    }).detach();
    return done.wait_for(10s) == std::future_status::ready;
}

TEST(Context, WaitReturnsOnceAnAncestorIsCancelled) {
    Tree t;
    std::thread cancelling([&] { t.root->cancel(); });
    EXPECT_TRUE(wait_returns(t.grandchild));
    cancelling.join();
    EXPECT_TRUE(wait_returns(t.child));  // already cancelled: at once
}

TEST(BoundedQueue, HandsOverEveryValueInOrderThroughASmallQueue) {
    BoundedQueue<int> queue(2);
    EXPECT_EQ(queue.capacity(), 2u);
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i) queue.put(i);
    });
    std::vector<int> taken;
    for (int i = 0; i < 1000; ++i) taken.push_back(queue.take());
    producer.join();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(taken[i], i);
}

}  // namespace
}  // namespace nodra
