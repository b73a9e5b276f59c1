// A session thread body that takes jobs the way the transcription worker
// does (look under the lock, wait on JOBS_READY, take the front job, work
// unlocked, publish only while the job is still current) but "recognises" a
// fixed text instead of running a speech model.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "session.h"

namespace fake {

struct TakenJob {
    std::uint64_t session_id;
    int lane;
    std::uint64_t segment_id;
    std::size_t samples;
    bool final;
};

class ScriptedTranscriber {
public:
    static ScriptedTranscriber& instance();

    // Registers the body with the core and forgets earlier records.
    void install();
    // While closed, a taken job is held before it is "transcribed".
    void set_gate(bool open);
    // A session was started: one more body will run.
    void note_launch();
    // Waits until every launched body has run and returned (bounded); false on time-out.
    bool wait_all_ended();
    // Waits until at least n jobs were taken (bounded); false on time-out.
    bool wait_taken(std::size_t n);

    std::vector<TakenJob> taken() const;
    int running() const;
    int ended() const;

    void run(sonaline::WorkerArgs args);
    std::vector<sonaline::WorkerArgs> args_seen() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool gate_open_ = true;
    int launched_ = 0;
    int running_ = 0;
    int ended_ = 0;
    std::vector<TakenJob> taken_;
    std::vector<sonaline::WorkerArgs> args_;
};

}  // namespace fake
