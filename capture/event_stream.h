// One producer, one consumer; keeps the newest EVENT_BUFFER_LIMIT events not
// yet taken and drops the oldest beyond that, so the producer never waits.
// A waiting consumer wakes for a new event, for the end of the stream and
// for a stop request on its token (a cancelled waiter sees the end).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace capture {

inline constexpr std::size_t EVENT_BUFFER_LIMIT = 64;

template <class Event>
class EventStream {
public:
    // Returns false when the stream has already finished and the event is dropped.
    bool yield(Event event) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            if (events_.size() == EVENT_BUFFER_LIMIT) events_.pop_front();
            events_.push_back(std::move(event));
        }
        ready_.notify_one();
        return true;
    }

    void finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        ready_.notify_all();
    }

    // The next event; none once the stream has finished and is drained, or
    // as soon as a stop is requested on the token.
    std::optional<Event> next(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, stop, [&] { return !events_.empty() || finished_; });
        if (stop.stop_requested() || events_.empty()) return std::nullopt;
        Event event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

    std::size_t buffered() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<Event> events_;
    bool finished_ = false;
};

}  // namespace capture
