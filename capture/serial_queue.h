// A serial queue on a thread of its own: blocks run one at a time in
// submission order. sync() waits for its block; async() never waits.
// Destruction lets what is queued run, then joins (or, when the last owner
// goes from a block of this very queue, lets the thread finish by itself).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace capture {

class SerialQueue {
public:
    SerialQueue();
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> block);
    void sync(const std::function<void()>& block);
    bool on_queue() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> blocks;
        bool closing = false;
    };
    static void run(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

}  // namespace capture
