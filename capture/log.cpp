/*
 * Routes log lines from every Logger to one process-wide sink, which is the system log unless
 * another is installed. Logger::write takes the current sink from a mutex-guarded slot that is
 * never left null, then calls it.
 */
#include "log.h"

#include <systemd/sd-journal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace capture {
namespace {

constexpr const char* JOURNAL_SOCKET = "/run/systemd/journal/socket";

class SystemLog : public LogSink {
public:
    void write(const LogLine& line) override {
        // Checked for each line, so output moves between the journal and standard error as the
        // socket comes and goes.
        if (::access(JOURNAL_SOCKET, W_OK) == 0) {
            sd_journal_send("MESSAGE=%s", line.text.c_str(), "PRIORITY=%d",
                            line.level == LogLevel::error ? LOG_ERR : LOG_INFO, "SYSLOG_IDENTIFIER=%s", LOG_SUBSYSTEM,
                            "SUBSYSTEM=%s", LOG_SUBSYSTEM, "CATEGORY=%s", line.category.c_str(), nullptr);
            return;
        }
        // One write per line, so lines of two threads never interleave.
        const std::string text = line.category + ": " + line.text + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
};

struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<LogSink> sink = std::make_shared<SystemLog>();
};

SinkSlot& slot() {
    static SinkSlot instance;
    return instance;
}

}  // namespace

void set_log_sink(std::shared_ptr<LogSink> sink) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.sink = sink ? std::move(sink) : std::make_shared<SystemLog>();
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures and uses up the copied argument list, leaving args for the
    // second. For "%d" with 123 it returns 3, so the buffer gets 4 bytes with the NUL. An encoding
    // error gives an empty string.
    const int size = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text;
    if (size > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
        text.assign(buffer.data(), static_cast<std::size_t>(size));
    }
    va_end(args);
    return text;
}

void Logger::write(LogLevel level, const std::string& text) const {
    std::shared_ptr<LogSink> sink;
    {
        auto& s = slot();
        std::lock_guard lock(s.mutex);
        sink = s.sink;
    }
    // Called outside the lock on a shared copy, so a sink may log or be replaced meanwhile;
    // threads can therefore enter the same sink at once.
    sink->write(LogLine{category_, level, text});
}

}  // namespace capture
