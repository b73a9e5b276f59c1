/*
 * Runs submitted blocks in order on one thread, which shares the mutex, the block list and the
 * closing flag with the queue object through State.
 */
#include "serial_queue.h"

#include <future>

namespace capture {

SerialQueue::SerialQueue() : thread_([state = state_] { run(state); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->ready.notify_one();
    // The thread owns the state too, so it can outlive this object safely.
    if (on_queue())
        thread_.detach();
    else
        thread_.join();
}

void SerialQueue::async(std::function<void()> block) {
    {
        std::lock_guard lock(state_->mutex);
        state_->blocks.push_back(std::move(block));
    }
    state_->ready.notify_one();
}

void SerialQueue::sync(const std::function<void()>& block) {
    // A block that calls sync() on its own queue would wait for itself forever, so the inner block
    // runs in place, ahead of whatever is still queued.
    if (on_queue()) {
        block();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    async([&] {
        block();
        done.set_value();
    });
    finished.wait();
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->ready.wait(lock, [&] { return state->closing || !state->blocks.empty(); });
        // Waking with nothing queued means closing is set. Testing for an empty list rather than
        // for closing lets the remaining blocks run first.
        if (state->blocks.empty()) return;
        auto block = std::move(state->blocks.front());
        state->blocks.pop_front();
        lock.unlock();
        block();
        block = nullptr;  // drop what the block held before taking the lock again
        lock.lock();
    }
}

}  // namespace capture
