// A scripted, recording implementation of the capture module's four C
// functions. Chunks are delivered from threads of its own, the way capture
// tasks deliver them, never from inside one of the four functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"

namespace fake {

struct StartedCapture {
    int id = 0;
    std::uint64_t token = 0;
    std::int32_t lane = 0;
    std::string uid;
    OnSamplesCallback callback = nullptr;
    bool stopped = false;
};

class FakeCapture {
public:
    static FakeCapture& instance();

    // Forgets every record; joins any streaming threads first.
    void reset();

    // The text list_inputs hands out (nullopt: report a writer failure with null).
    void set_inputs(std::optional<std::string> json);

    // Every call in order: "list", "start <id> <token> <lane> <uid>", "stop <id>", "overlay <json>".
    std::vector<std::string> calls() const;
    std::vector<std::string> overlays() const;
    std::vector<StartedCapture> captures() const;
    std::optional<StartedCapture> latest(std::int32_t lane) const;
    // Misuse seen at the boundary: a stop of an unknown or already stopped handle.
    std::vector<std::string> violations() const;

    // Adds an event of another part (a channel send, say) to the calls, so a
    // test sees it in order with them.
    void note(std::string event);

    // Calls the capture's callback once from another thread and waits for it.
    void deliver(int capture_id, const std::vector<float>& samples) const;
    void deliver_failure(int capture_id) const;

    // From now on every started capture streams `chunk` in a loop on its own
    // thread until it is stopped.
    void stream_on_start(std::vector<float> chunk);

    // Boundary entry points.
    char* list_inputs();
    CaptureHandle* start_capture(std::uint64_t token, std::int32_t lane, const char* uid,
                                 OnSamplesCallback callback);
    void stop_capture(CaptureHandle* handle);
    void show_overlay(const char* json);

private:
    struct Stream {
        std::shared_ptr<std::atomic<bool>> stop;
        std::thread thread;
    };
    void run_on_thread(const StartedCapture& capture, const float* samples, std::int32_t count) const;
    void join_streams();

    mutable std::mutex mutex_;
    std::optional<std::string> inputs_ = std::string("[]");
    std::vector<std::string> calls_;
    std::vector<std::string> overlays_;
    std::vector<StartedCapture> captures_;
    std::vector<std::string> violations_;
    std::vector<std::unique_ptr<CaptureHandle>> live_handles_;
    std::optional<std::vector<float>> stream_chunk_;
    std::vector<Stream> streams_;
    std::vector<std::shared_ptr<std::atomic<bool>>> stream_flags_by_id_;
};

}  // namespace fake
