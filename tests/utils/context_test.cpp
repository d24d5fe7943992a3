#include "utils/context.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
    auto root = utils::Context::background();
    auto a = root.withCancel();
    auto b = a.withCancel();
    int called = 0;
    b.onCancel([&] { ++called; });
    a.cancel();
    EXPECT_TRUE(a.done());
    EXPECT_TRUE(b.done());
    EXPECT_FALSE(root.done());
    EXPECT_EQ(b.err(), "context canceled");
    EXPECT_EQ(called, 1);
    b.onCancel([&] { ++called; });  // already cancelled: runs at once
    EXPECT_EQ(called, 2);
}

TEST(Context, DeadlineEndsWaits) {
    auto ctx = utils::Context::background().withTimeout(50ms);
    EXPECT_TRUE(ctx.waitFor(10s));
    EXPECT_EQ(ctx.err(), "context deadline exceeded");
    // A child never outlives its parent's deadline.
    auto child = ctx.withTimeout(1h);
    EXPECT_TRUE(child.done());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
    auto ctx = utils::Context::background().withCancel();
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        ctx.cancel();
    });
    EXPECT_TRUE(ctx.waitFor(30s));
    t.join();
}
