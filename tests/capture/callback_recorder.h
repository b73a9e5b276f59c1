// The on_samples side for tests of the entry points: one timeline of
// callbacks and log lines, a gate that can hold a callback, and waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"

// Puts sample callbacks and log lines from different threads into one ordered list, so a test can
// check which came first. Log lines arrive through write and callbacks through on_samples; both
// append under the same mutex. A closed gate holds a callback before it is recorded, and the wait
// helpers sleep on the condition variable that new entries and gate openings signal.
struct Delivery {
    std::uint64_t token;
    std::int32_t lane;
    bool null;
    std::int32_t count;
    std::thread::id thread;
};

class Timeline : public capture::LogSink {
public:
    static Timeline& instance() {
        static Timeline timeline;
        return timeline;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        entries_.clear();
        deliveries_.clear();
        gate_open_ = true;
        inside_ = 0;
    }
    void write(const capture::LogLine& line) override { add(line.category + ": " + line.text); }
    void add(const std::string& entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(entry);
        }
        changed_.notify_all();
    }
    static void on_samples(std::uint64_t token, std::int32_t lane, const float* samples, std::int32_t count) {
        auto& t = instance();
        std::unique_lock lock(t.mutex_);
        ++t.inside_;
        t.changed_.notify_all();
        t.changed_.wait(lock, [&] { return t.gate_open_; });
        t.deliveries_.push_back(Delivery{token, lane, samples == nullptr, count, std::this_thread::get_id()});
        t.entries_.push_back(samples ? "callback " + std::to_string(token) + " samples"
                                     : "callback " + std::to_string(token) + " null");
        --t.inside_;
        t.changed_.notify_all();
    }
    void close_gate() {
        std::lock_guard lock(mutex_);
        gate_open_ = false;
    }
    void open_gate() {
        {
            std::lock_guard lock(mutex_);
            gate_open_ = true;
        }
        changed_.notify_all();
    }
    bool wait_inside() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return inside_ > 0; });
    }
    bool wait_deliveries(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return deliveries_.size() >= n; });
    }
    std::vector<Delivery> deliveries() const {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Position of the first entry equal to `entry`, or -1.
    long index_of(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i] == entry) return long(i);
        return -1;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
    std::vector<Delivery> deliveries_;
    bool gate_open_ = true;
    int inside_ = 0;
};
