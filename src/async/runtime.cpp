/*
 * Runs queued callables on two groups of threads: a fixed set of executors and a blocking pool
 * that grows up to a limit. One mutex guards both queues, the counters and the stop flag. A
 * blocking job passes its outcome to spawn() as its last step, so the continuation runs on an
 * executor. The destructor waits for the count of outstanding work to reach zero before it stops
 * and joins the threads.
 */
#include "async/runtime.h"

#include <stdexcept>

namespace sonaline::async {

std::string abnormal_end_text(const std::exception_ptr& failure) {
    try {
        // Rethrowing recovers the type behind the pointer, which must not be null. A
        // std::runtime_error("disk full") gives "The background task failed: disk full".
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return std::string("The background task failed: ") + e.what();
    } catch (...) {
        return "The background task failed";
    }
}

Runtime::Runtime(std::size_t executor_threads, std::size_t max_blocking_threads)
    : max_blocking_(max_blocking_threads < 1 ? 1 : max_blocking_threads) {
    if (executor_threads < 1) executor_threads = 1;
    executor_threads_.reserve(executor_threads);
    for (std::size_t i = 0; i < executor_threads; ++i)
        executor_threads_.emplace_back([this] { executor_loop(); });
}

Runtime::~Runtime() {
    std::unique_lock lock(mutex_);
    // The executors must stay alive until the count is zero, because a running job may still spawn
    // its continuation.
    all_done_.wait(lock, [this] { return outstanding_ == 0; });
    stopping_ = true;
    lock.unlock();
    executor_wake_.notify_all();
    blocking_wake_.notify_all();
    for (auto& t : executor_threads_) t.join();
    for (auto& t : blocking_threads_) t.join();
}

void Runtime::spawn(Task task) {
    {
        std::lock_guard lock(mutex_);
        ++outstanding_;
        tasks_.push_back(std::move(task));
    }
    executor_wake_.notify_one();
}

void Runtime::submit_blocking(Task job) {
    std::unique_lock lock(mutex_);
    ++outstanding_;
    blocking_jobs_.push_back(std::move(job));
    // Grow the pool when nobody idle can take the job; past the limit jobs queue.
    if (idle_blocking_ == 0 && blocking_threads_.size() < max_blocking_) {
        try {
            blocking_threads_.emplace_back([this] { blocking_loop(); });
        } catch (...) {
            // No new thread: the job waits for a busy one, unless there is none.
            if (blocking_threads_.empty()) {
                // The lock has been held since push_back, so the last entry is still this job.
                blocking_jobs_.pop_back();
                --outstanding_;
                throw;
            }
        }
    }
    lock.unlock();
    blocking_wake_.notify_one();
}

void Runtime::finished_one() {
    std::lock_guard lock(mutex_);
    if (--outstanding_ == 0) all_done_.notify_all();
}

void Runtime::executor_loop() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            executor_wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // An empty queue here means stopping_ is set; tasks still queued are run first.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // The task ends abnormally; what it owned is released below, so a
            // responder it held still answers.
        }
        // Captured state is destroyed outside the lock, so a destructor may spawn more work, and
        // before the count drops, so shutdown waits for it.
        task = Task{};
        finished_one();
    }
}

void Runtime::blocking_loop() {
    for (;;) {
        Task job;
        {
            std::unique_lock lock(mutex_);
            ++idle_blocking_;
            blocking_wake_.wait(lock, [this] { return stopping_ || !blocking_jobs_.empty(); });
            --idle_blocking_;
            if (blocking_jobs_.empty()) return;
            job = std::move(blocking_jobs_.front());
            blocking_jobs_.pop_front();
        }
        // Jobs catch their own exceptions (spawn_blocking); this only guards the pool.
        try {
            job();
        } catch (...) {
        }
        job = Task{};
        // A continuation was already counted by spawn() inside job(), so this decrement cannot
        // bring the count to zero while it is still queued.
        finished_one();
    }
}

Runtime& shared_runtime() {
    static Runtime runtime;
    return runtime;
}

}  // namespace sonaline::async
