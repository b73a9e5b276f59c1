/*
 * Runs each worker on a detached thread and keeps a count of them under a mutex. The count goes up
 * before the thread starts and down after its work returns, and each decrease wakes the waiters.
 */
#include "worker_threads.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "worker.h"

namespace sonaline {

namespace {

struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};

// Never destroyed: a worker that finishes while the process exits still
// finds the count it reports to.
Running& running() {
    alignas(Running) static unsigned char storage[sizeof(Running)];
    static Running* const instance = ::new (storage) Running;
    return *instance;
}

void counted_worker(WorkerArgs args) {
    inference_thread(std::move(args));
    Running& r = running();
    std::lock_guard lock(r.mutex);
    --r.count;
    r.ended.notify_all();
}

}  // namespace

void spawn_worker(WorkerArgs args) {
    Running& r = running();
    {
        // Counted before the thread exists; otherwise a wait could see zero while a worker is just
        // starting.
        std::lock_guard lock(r.mutex);
        ++r.count;
    }
    try {
        std::thread(counted_worker, std::move(args)).detach();
    } catch (...) {
        // No thread started, so nobody else will take this count back.
        std::lock_guard lock(r.mutex);
        --r.count;
        r.ended.notify_all();
        throw;
    }
}

bool wait_workers_ended(std::chrono::milliseconds bound) {
    Running& r = running();
    std::unique_lock lock(r.mutex);
    // The predicate is tested before waiting, so with no workers this returns true at once.
    return r.ended.wait_for(lock, bound, [&] { return r.count == 0; });
}

}  // namespace sonaline
