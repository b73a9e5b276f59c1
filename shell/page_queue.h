// The one road from any thread to the page: channel messages and answers are
// queued under a short lock and delivered on the GTK main context, in the
// order they were queued. Nothing here ever waits for the main thread, so a
// caller may hold its own locks while it sends.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace sonaline::shell {

class PageQueue : public std::enable_shared_from_this<PageQueue> {
public:
    // Must be created on the thread that runs the GTK main loop.
    PageQueue();

    // The page of the current load: messages to channels of an earlier page
    // are dropped, and sequence numbers start again from zero.
    std::uint64_t generation() const;

    // Queues one message (a JSON text) for the page's channel `id`; false once
    // the window is gone or the page that created the channel was replaced.
    bool send(std::uint64_t generation, std::uint64_t id, std::string json);

    // Runs `task` on the main thread after everything queued before it; false
    // (and `task` dropped) once the window is gone.
    bool post(std::function<void()> task);

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

    // Main thread only. `evaluate` runs a script in the page.
    using Evaluate = std::function<void(const std::string& script)>;
    void attach(Evaluate evaluate);
    void new_page();
    void close();

private:
    struct Item {
        std::uint64_t generation = 0;
        std::uint64_t channel = 0;
        std::uint64_t sequence = 0;
        std::string json;
        std::function<void()> task;  // empty for a message
    };

    void schedule_locked();
    void drain();

    const std::thread::id main_thread_;
    mutable std::mutex mutex_;
    std::deque<Item> items_;
    std::unordered_map<std::uint64_t, std::uint64_t> next_sequence_;
    std::uint64_t generation_ = 0;
    bool scheduled_ = false;
    bool closed_ = false;
    Evaluate evaluate_;  // main thread only
};

}  // namespace sonaline::shell
