/*
 * Runs a scripted recognition loop on the session threads and records what the loops took. Two
 * locks take part: SESSION guards the sessions and their queues, mutex_ guards the gate, counters
 * and records, and run() holds them one after the other, not together. A test calls install()
 * first, then steers the loops with set_gate() and waits on changed_ for their progress.
 */
#include "scripted_transcriber.h"

#include <chrono>
#include <string>

#include "publication.h"
#include "session_thread.h"

using namespace std::chrono_literals;

namespace fake {

ScriptedTranscriber& ScriptedTranscriber::instance() {
    static ScriptedTranscriber transcriber;
    return transcriber;
}

void ScriptedTranscriber::install() {
    {
        // Zeroing assumes that no earlier body is still running: one that ended later would take
        // running_ to -1.
        std::lock_guard lock(mutex_);
        gate_open_ = true;
        launched_ = running_ = ended_ = 0;
        taken_.clear();
        args_.clear();
    }
    sonaline::set_session_thread_body([this](sonaline::WorkerArgs args) { run(std::move(args)); });
}

void ScriptedTranscriber::set_gate(bool open) {
    std::lock_guard lock(mutex_);
    gate_open_ = open;
    changed_.notify_all();
}

void ScriptedTranscriber::note_launch() {
    std::lock_guard lock(mutex_);
    ++launched_;
}

bool ScriptedTranscriber::wait_all_ended() {
    std::unique_lock lock(mutex_);
    // running_ == 0 alone would also hold for a launched body that has not begun.
    return changed_.wait_for(lock, 10s, [&] { return running_ == 0 && ended_ >= launched_; });
}

bool ScriptedTranscriber::wait_taken(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return taken_.size() >= n; });
}

std::vector<TakenJob> ScriptedTranscriber::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

int ScriptedTranscriber::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

int ScriptedTranscriber::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::vector<sonaline::WorkerArgs> ScriptedTranscriber::args_seen() const {
    std::lock_guard lock(mutex_);
    return args_;
}

void ScriptedTranscriber::run(sonaline::WorkerArgs args) {
    using namespace sonaline;
    {
        std::lock_guard lock(mutex_);
        ++running_;
        args_.push_back(args);
    }
    for (;;) {
        SpeechJob job;
        std::uint64_t token = 0, epoch = 0;
        {
            auto guard = SESSION.lock();
            Session* s = guard.current(args.session_id);
            while (s && s->jobs.empty()) {
                JOBS_READY.wait(guard.lock());
                // The wait gives up the lock, so the old pointer may be stale; null ends the body.
                s = guard.current(args.session_id);
            }
            if (!s) break;
            job = *take_job(*s);
            token = s->tokens[job.lane];
            epoch = s->epoch;
        }
        {
            std::unique_lock lock(mutex_);
            // Recorded before the gate, so wait_taken() also sees a job that is being held.
            taken_.push_back({args.session_id, job.lane, job.segment_id, job.samples.size(), job.final});
            changed_.notify_all();
            changed_.wait(lock, [&] { return gate_open_; });
        }
        // Token 2 and segment 7 give 2000007.
        CaptionRow row{token * 1000000 + job.segment_id, job.samples.size(),
                       "heard " + std::to_string(job.samples.size()), std::nullopt, job.final};
        auto guard = SESSION.lock();
        Session* s = guard.current(args.session_id);
        // Either value changed during the unlocked work means that the caption is dropped.
        if (s && s->tokens[job.lane] == token && s->epoch == epoch)
            emit_caption(*s, job.lane, row, std::nullopt);
    }
    std::lock_guard lock(mutex_);
    --running_;
    ++ended_;
    changed_.notify_all();
}

}  // namespace fake
