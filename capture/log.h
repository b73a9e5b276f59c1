// The capture module's log. Lines go to journald with the subsystem and the
// category as fields, or to standard error with the category in front when
// no journal is there; tests install a sink of their own to read them.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

namespace capture {

inline constexpr const char* LOG_SUBSYSTEM = "com.auralyne.desktop";

enum class LogLevel { info, error };

struct LogLine {
    std::string category;
    LogLevel level;
    std::string text;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogLine& line) = 0;
};

// Replaces where every logger writes; null restores the system log.
void set_log_sink(std::shared_ptr<LogSink> sink);

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

class Logger {
public:
    explicit Logger(std::string category) : category_(std::move(category)) {}
    void info(const std::string& text) const { write(LogLevel::info, text); }
    void error(const std::string& text) const { write(LogLevel::error, text); }
    const std::string& category() const { return category_; }

private:
    void write(LogLevel level, const std::string& text) const;
    std::string category_;
};

}  // namespace capture
