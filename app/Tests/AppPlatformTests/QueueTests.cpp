/*
 * Exercises the platform's scheduling layer: serial queues made from a GlobalQueue thread pool, a
 * MainRunLoop that runs its main queue and delayed work on the test thread, RepeatingTimer ticking
 * on that queue, and NotificationCenter delivering observers by name. Each test enqueues work and
 * then waits with sync, drain, run or runUntil before checking results, so the checks run only
 * after the queued work has finished or the wait has timed out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quillaro/platform/GlobalQueue.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/NotificationCenter.hpp"
#include "quillaro/platform/RepeatingTimer.hpp"
#include "quillaro/platform/SerialQueue.hpp"

namespace quillaro::platform {
namespace {

using namespace std::chrono_literals;

// The pool has four threads, so tasks could run in parallel unless the queue serialises them; a
// task that finds running nonzero on entry counts as an overlap.
TEST(SerialQueueTest, RunsTasksOneAtATimeInOrderOnThePool) {
    GlobalQueue global(4);
    auto queue = global.makeSerialQueue("test.serial");
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    std::mutex mutex;
    std::vector<int> order;
    for (int index = 0; index < 200; ++index) {
        queue->async([&, index] {
            if (running.fetch_add(1) != 0) overlap++;
            EXPECT_TRUE(queue->isCurrent());
            {
                std::lock_guard lock(mutex);
                order.push_back(index);
            }
            running.fetch_sub(1);
        });
    }
    // An empty sync acts as a barrier: because tasks run in order, its return means all 200
    // earlier tasks are done, so order and overlap can be read without locking.
    queue->sync([] {});
    EXPECT_EQ(overlap, 0);
    ASSERT_EQ(order.size(), 200u);
    for (int index = 0; index < 200; ++index) EXPECT_EQ(order[index], index);
    // The test thread is not running a task of this queue here, so isCurrent reports false.
    EXPECT_FALSE(queue->isCurrent());
}

TEST(SerialQueueTest, AThrowingTaskDoesNotStopTheQueue) {
    GlobalQueue global(2);
    auto queue = global.makeSerialQueue("test.throwing");
    queue->async([] { throw std::runtime_error("boom"); });
    std::atomic<bool> ran{false};
    queue->async([&] { ran = true; });
    queue->sync([] {});
    EXPECT_TRUE(ran);
    // sync passes the task's own exception back to the caller, and is reentrant on the queue.
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("x"); }), std::runtime_error);
    int inner = 0;
    // The inner sync is issued from a task already running on the queue; the test expects it to
    // run inline rather than wait behind the outer task.
    queue->sync([&] { queue->sync([&] { inner = 1; }); });
    EXPECT_EQ(inner, 1);
}

TEST(MainRunLoopTest, DrivesTheMainQueueAndDelayedWorkDeterministically) {
    MainRunLoop loop;
    std::vector<std::string> steps;
    loop.mainQueue().asyncAfter(30ms, [&] { steps.push_back("later"); });
    loop.mainQueue().async([&] {
        EXPECT_TRUE(loop.isMainThread());
        steps.push_back("now");
    });
    // drain runs only work that is due now; the 30 ms task is not yet due, so just "now" is
    // recorded.
    loop.drain();
    EXPECT_EQ(steps, (std::vector<std::string>{"now"}));
    // runUntil keeps the loop turning until the predicate holds, giving up after 5 s.
    EXPECT_TRUE(loop.runUntil([&] { return steps.size() == 2; }, 5s));
    EXPECT_EQ(steps.back(), "later");
}

TEST(MainRunLoopTest, RunReturnsAfterStop) {
    MainRunLoop loop;
    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        // stop is posted from another thread after 20 ms, and it takes effect when the main queue
        // runs it, which lets run on the test thread return.
        loop.mainQueue().async([&] { loop.stop(); });
    });
    loop.run();
    other.join();
    EXPECT_TRUE(loop.stopped());
}

TEST(RepeatingTimerTest, TicksUntilInvalidated) {
    MainRunLoop loop;
    int ticks = 0;
    std::unique_ptr<RepeatingTimer> timer;
    loop.mainQueue().async([&] {
        // The callback invalidates its own timer on the third tick; timer is set before any tick
        // can fire because ticks are delivered on this same main queue.
        timer = std::make_unique<RepeatingTimer>(loop.mainQueue(), 10ms, [&] {
            if (++ticks == 3) timer->invalidate();
        });
    });
    ASSERT_TRUE(loop.runUntil([&] { return ticks >= 3; }, 5s));
    EXPECT_FALSE(timer->isValid());
    // Six more intervals pass after invalidation, so any further tick would push the count above
    // 3.
    loop.runUntil([] { return false; }, 60ms);
    EXPECT_EQ(ticks, 3);
}

TEST(RepeatingTimerTest, TicksMissedWhileTheQueueWasBusyAreNotMadeUp) {
    MainRunLoop loop;
    int ticks = 0;
    std::unique_ptr<RepeatingTimer> timer;
    loop.mainQueue().async([&] {
        timer = std::make_unique<RepeatingTimer>(loop.mainQueue(), 20ms, [&] {
            // The first tick keeps the main thread busy for ten intervals.
            if (++ticks == 1) std::this_thread::sleep_for(200ms);
        });
    });
    // The timer goes on ticking afterwards...
    ASSERT_TRUE(loop.runUntil([&] { return ticks >= 2; }, 5s));
    // ...on its grid (at most two more in 30 ms), not with the ten missed ones in a burst.
    loop.runUntil([] { return false; }, 30ms);
    // With a 20 ms interval, 30 ms allows at most two more ticks after the second, giving 4; a
    // burst of the ten missed ticks would exceed 5.
    EXPECT_LE(ticks, 5);
}

TEST(NotificationCenterTest, DeliversByNameInOrderAndStopsAfterRemoval) {
    NotificationCenter center;
    std::vector<std::string> seen;
    auto first = center.addObserver(
        "A", [&](const Notification& note) { seen.push_back("first:" + note.name); });
    center.addObserver("A", [&](const Notification&) { seen.push_back("second"); });
    center.addObserver("B", [&](const Notification&) { seen.push_back("b"); });
    int sender = 0;
    // Delivery follows registration order among observers of "A"; the "B" observer never fires.
    center.post(Notification{"A", &sender, {}});
    center.removeObserver(first);
    center.post("A");
    EXPECT_EQ(seen, (std::vector<std::string>{"first:A", "second", "second"}));
}

TEST(NotificationCenterTest, AnObserverMayRemoveItselfAndPostWhileHandling) {
    NotificationCenter center;
    int count = 0;
    ObserverToken token = 0;
    // token is captured by reference, so the callback sees the value addObserver returned. count
    // staying 1 shows the self-removal held for the second post, and others being 1 shows a post
    // made while handling is delivered.
    token = center.addObserver("self", [&](const Notification&) {
        ++count;
        center.removeObserver(token);
        center.post("other");
    });
    int others = 0;
    center.addObserver("other", [&](const Notification&) { ++others; });
    center.post("self");
    center.post("self");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(others, 1);
}

}  // namespace
}  // namespace quillaro::platform
