#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "async/responder.h"
#include "async/runtime.h"
#include "support/call_answer.h"

using namespace std::chrono_literals;
using namespace sonaline;
using sonaline::async::Runtime;

namespace {

// A one-shot signal that a test can wait on with a limit.
class Signal {
public:
    void set() {
        std::lock_guard lock(mutex_);
        set_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = 60s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace

TEST(AsyncRuntime, BlockingWorkRunsOffTheExecutorAndItsValueComesBackOnIt) {
    // With a single executor thread, comparing thread ids is enough to tell where the continuation
    // ran.
    Runtime runtime(1);
    std::thread::id executor, blocking, continuation;
    Signal done;
    int value = 0;
    runtime.spawn([&] {
        executor = std::this_thread::get_id();
        runtime.spawn_blocking(
            [&] {
                blocking = std::this_thread::get_id();
                return 42;
            },
            [&](Result<int> outcome) {
                continuation = std::this_thread::get_id();
                value = outcome.ok() ? outcome.value() : -1;
                done.set();
            });
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(value, 42);
    EXPECT_NE(blocking, executor);
    EXPECT_EQ(continuation, executor) << "one executor thread: the continuation runs there";
    EXPECT_NE(blocking, std::this_thread::get_id());
}

TEST(AsyncRuntime, WaitingOnBlockingWorkDoesNotHoldUpTheExecutor) {
    // One executor thread. The blocking job waits for a task spawned after it;
    // had the executor waited for the job, that task could never run.
    Runtime runtime(1);
    Signal task_ran;
    Signal finished;
    bool saw_task = false;
    runtime.spawn([&] {
        // Shorter than the test's own wait, so a stuck task is reported as not seen.
        runtime.spawn_blocking([&] { return task_ran.wait(30s); },
                               [&](Result<bool> outcome) {
                                   saw_task = outcome.ok() && outcome.value();
                                   finished.set();
                               });
        runtime.spawn([&] { task_ran.set(); });
    });
    ASSERT_TRUE(finished.wait());
    EXPECT_TRUE(saw_task);
}

TEST(AsyncRuntime, BlockingJobsRunSideBySide) {
    Runtime runtime(1, 8);
    constexpr int jobs = 4;
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> met{0};
    Signal all_done;
    std::atomic<int> answered{0};
    for (int i = 0; i < jobs; ++i) {
        runtime.spawn_blocking(
            [&] {
                // Every job waits until all have started: only a pool that runs
                // them together gets past this.
                std::unique_lock lock(mutex);
                ++arrived;
                cv.notify_all();
                return cv.wait_for(lock, 30s, [&] { return arrived == jobs; });
            },
            [&](Result<bool> outcome) {
                if (outcome.ok() && outcome.value()) ++met;
                if (++answered == jobs) all_done.set();
            });
    }
    ASSERT_TRUE(all_done.wait());
    EXPECT_EQ(met.load(), jobs);
}

TEST(AsyncRuntime, AThrowingBlockingTaskEndsAbnormallyWithItsDescription) {
    Runtime runtime;
    Signal done;
    std::string text;
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit the Result<int> continuation.
    runtime.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); },
                           [&](Result<int> outcome) {
                               text = outcome.ok() ? "no failure" : outcome.error();
                               done.set();
                           });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(text, "The background task failed: disk on fire");

    Signal done_void;
    // An int carries no description, so the text expected below is the bare message without a
    // colon.
    runtime.spawn_blocking([] { throw 7; },
                           [&](Result<void> outcome) {
                               text = outcome.ok() ? "no failure" : outcome.error();
                               done_void.set();
                           });
    ASSERT_TRUE(done_void.wait());
    EXPECT_EQ(text, "The background task failed");
}

// Each of the 5 jobs adds one step and its continuation spawns a task that adds another, hence 10.
// Leaving the block destroys the Runtime while jobs are still sleeping or queued, so the count is
// reached only if the destructor also runs tasks that are spawned during shutdown.
TEST(AsyncRuntime, ShutdownWaitsForQueuedWorkAndContinuations) {
    std::atomic<int> steps{0};
    {
        Runtime runtime(1, 2);
        for (int i = 0; i < 5; ++i)
            runtime.spawn_blocking(
                [&] {
                    std::this_thread::sleep_for(20ms);
                    ++steps;
                },
                [&](Result<void>) { runtime.spawn([&] { ++steps; }); });
    }
    EXPECT_EQ(steps.load(), 10);
}

TEST(Responder, AnswersExactlyOnce) {
    CallAnswer first_wins;
    {
        // The inner block ends the responder's life before the count is read, so a second answer
        // from its destructor would be noticed.
        auto reply = first_wins.responder();
        reply.resolve(true);
        reply.reject("late");
        reply.resolve(false);
    }
    EXPECT_EQ(first_wins.count(), 1);
    EXPECT_TRUE(first_wins.wait()->resolved);
    EXPECT_EQ(first_wins.wait()->value, true);

    // Dropped unanswered: rejected, so the page's call still settles.
    CallAnswer dropped;
    { auto reply = dropped.responder(); }
    EXPECT_EQ(dropped.count(), 1);
    EXPECT_FALSE(dropped.wait()->resolved);
    EXPECT_EQ(dropped.wait()->value, async::UNANSWERED_TEXT);

    // Moving hands over the one answer; the moved-from side gives none, and
    // a responder overwritten by assignment settles its own call.
    CallAnswer moved, overwritten;
    {
        auto a = moved.responder();
        auto b = std::move(a);
        auto c = overwritten.responder();
        // The assignment settles the call that c held before, which is why its count is already 1
        // inside the block. From here c answers for the call that began with a.
        c = std::move(b);
        EXPECT_EQ(overwritten.count(), 1);
        c.resolve(nullptr);
    }
    EXPECT_EQ(moved.count(), 1);
    EXPECT_TRUE(moved.wait()->resolved);
    EXPECT_FALSE(overwritten.wait()->resolved);
    EXPECT_EQ(overwritten.wait()->value, async::UNANSWERED_TEXT);
}

TEST(Responder, ATaskThatThrowsStillSettlesItsCall) {
    CallAnswer call;
    {
        Runtime runtime;
        // The task owns the responder, so it is destroyed along with the task after the throw, and
        // that is what rejects the call. The Runtime's destructor waits for the task, so the count
        // can be read right after the block.
        runtime.spawn([reply = call.responder()]() mutable {
            (void)reply;
            throw std::runtime_error("bug");
        });
    }
    ASSERT_EQ(call.count(), 1);
    EXPECT_FALSE(call.wait()->resolved);
    EXPECT_EQ(call.wait()->value, async::UNANSWERED_TEXT);
}
