// The one live session, the lock that guards it and its job queue.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "caption.h"
#include "capture.h"
#include "languages.h"
#include "output_channel.h"
#include "segment_buffer.h"

namespace sonaline {

inline constexpr std::size_t MAX_QUEUED_JOBS = 8;

// Segmenter state of one lane.
struct Lane {
    std::vector<float> pending;  // fewer than one frame whenever the lock is free
    SegmentBuffer segment;       // the current utterance, pre-roll included, whole frames
    std::uint64_t silence = 0;
    std::uint64_t speech = 0;  // 0: no utterance open
    std::uint64_t segment_id = 0;
    std::uint64_t last_emit = 0;

    // Each discards the segment's audio; its storage is kept for reuse unless a job holds it.
    void source_reset();
    void language_reset();
    void utterance_reset();
};

struct SpeechJob {
    int lane = 0;
    JobSamples samples;
    std::uint64_t segment_id = 0;
    bool final = false;
};

struct StopCapture {
    void operator()(CaptureHandle* handle) const { stop_capture(handle); }
};
// Owning a handle means the capture is stopped when the owner lets go of it.
using Capture = std::unique_ptr<CaptureHandle, StopCapture>;

struct Session {
    std::uint64_t session_id = 0;
    Languages pair;
    bool overlay_enabled = false;
    std::uint64_t epoch = 0;
    std::array<std::uint64_t, 2> tokens{};
    std::array<Capture, 2> captures;
    OverlayLines lines;
    std::shared_ptr<OutputChannel> output;
    std::array<Lane, 2> lanes;
    std::deque<SpeechJob> jobs;
};

// A process-wide lock around the optional session; the session is reachable
// only through a guard, so nothing touches it unlocked.
class SessionLock {
public:
    class Guard {
    public:
        std::optional<Session>& slot() { return *slot_; }
        // The session when it exists and carries this id.
        Session* current(std::uint64_t session_id) {
            return *slot_ && (*slot_)->session_id == session_id ? &**slot_ : nullptr;
        }
        std::unique_lock<std::mutex>& lock() { return lock_; }

    private:
        friend class SessionLock;
        Guard(std::mutex& mutex, std::optional<Session>& slot) : lock_(mutex), slot_(&slot) {}
        std::unique_lock<std::mutex> lock_;
        std::optional<Session>* slot_;
    };

    Guard lock() { return Guard(mutex_, session_); }

private:
    std::mutex mutex_;
    std::optional<Session> session_;
};

inline SessionLock SESSION;
// Always used with SESSION: notified when a job is queued and when a session is dropped.
inline std::condition_variable JOBS_READY;

// What start hands to the session's transcription thread.
struct WorkerArgs {
    std::filesystem::path models_dir;
    std::filesystem::path translation_model_dir;
    std::uint64_t session_id = 0;
};

// Job queue operations; SESSION must be held.
void queue_job(Session& session, SpeechJob job);
std::optional<SpeechJob> take_job(Session& session);
void remove_lane_jobs(Session& session, int lane);
void remove_all_jobs(Session& session);
bool has_lane_job(const Session& session, int lane);

// Tears a session down; the caller holds SESSION and has already taken the
// session out of it.
void drop_session(std::optional<Session> session);

}  // namespace sonaline
