// Reads the capture module's log lines in tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"

class LogRecorder : public capture::LogSink {
public:
    static std::shared_ptr<LogRecorder> install() {
        auto recorder = std::make_shared<LogRecorder>();
        capture::set_log_sink(recorder);
        return recorder;
    }
    void write(const capture::LogLine& line) override {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        }
        changed_.notify_all();
    }
    std::vector<std::string> texts(const std::string& category = "") const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (category.empty() || l.category == category) out.push_back(l.text);
        return out;
    }
    // Lines that start with the prefix, with their level.
    std::vector<capture::LogLine> starting(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        std::vector<capture::LogLine> out;
        for (const auto& l : lines_)
            if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    std::size_t count(const std::string& prefix) const { return starting(prefix).size(); }
    bool wait_for(const std::string& prefix, std::size_t n = 1,
                  std::chrono::milliseconds bound = std::chrono::seconds(60)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            return std::size_t(std::count_if(lines_.begin(), lines_.end(),
                                             [&](const auto& l) { return l.text.rfind(prefix, 0) == 0; })) >= n;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<capture::LogLine> lines_;
};
