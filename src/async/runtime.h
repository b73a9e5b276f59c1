// The asynchronous runtime of the model commands: a few executor threads run
// tasks that only wait, and a blocking pool runs the file checks and the
// download so that the executor is never held up by them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/task.h"
#include "result.h"

namespace sonaline::async {

// The description of a blocking task that ended by throwing.
std::string abnormal_end_text(const std::exception_ptr& failure);

class Runtime {
public:
    explicit Runtime(std::size_t executor_threads = 2, std::size_t max_blocking_threads = 16);
    // Waits until every spawned task, blocking job and continuation has run.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs the task on an executor thread. A task that throws just ends.
    void spawn(Task task);

    // Runs work() on the blocking pool, then then(outcome) on an executor
    // thread. The outcome is work()'s value, or the abnormal-end text when
    // work() threw.
    template <class Work, class Then>
    void spawn_blocking(Work work, Then then) {
        using T = std::invoke_result_t<Work&>;
        submit_blocking([this, work = std::move(work), then = std::move(then)]() mutable {
            Result<T> outcome = run_caught(work);
            spawn([then = std::move(then), outcome = std::move(outcome)]() mutable {
                then(std::move(outcome));
            });
        });
    }

private:
    template <class Work>
    static auto run_caught(Work& work) -> Result<std::invoke_result_t<Work&>> {
        using T = std::invoke_result_t<Work&>;
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                return Result<void>{};
            } else {
                return Result<T>(work());
            }
        } catch (...) {
            return Error{abnormal_end_text(std::current_exception())};
        }
    }

    void submit_blocking(Task job);
    void executor_loop();
    void blocking_loop();
    void finished_one();

    std::mutex mutex_;
    std::condition_variable executor_wake_;
    std::condition_variable blocking_wake_;
    std::condition_variable all_done_;
    std::deque<Task> tasks_;
    std::deque<Task> blocking_jobs_;
    std::size_t outstanding_ = 0;  // tasks and jobs queued or running
    std::size_t idle_blocking_ = 0;
    std::size_t max_blocking_;
    bool stopping_ = false;
    std::vector<std::thread> executor_threads_;
    std::vector<std::thread> blocking_threads_;
};

// The process's runtime, started on first use.
Runtime& shared_runtime();

}  // namespace sonaline::async
