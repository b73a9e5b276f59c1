/*
 * Implements the lane resets, the job queue and the teardown of a session. Jobs join at the back
 * and are taken from the front, with at most one queued per lane and segment id. The resets differ
 * in what they do to the segment number and to samples not yet cut into frames.
 */
#include "session.h"

#include <algorithm>

#include "publication.h"

namespace sonaline {

void Lane::source_reset() {
    pending.clear();
    segment.clear();
    silence = speech = last_emit = 0;
    // Numbers may restart because source() also removes the lane's queued jobs and sets a higher
    // token.
    segment_id = 0;
}

void Lane::language_reset() {
    pending.clear();
    segment.clear();
    silence = speech = last_emit = 0;
    ++segment_id;
}

// Leaves pending alone: on_samples is still walking its frames when process_frame calls this.
void Lane::utterance_reset() {
    segment.clear();
    silence = speech = last_emit = 0;
    ++segment_id;
}

void queue_job(Session& session, SpeechJob job) {
    auto& jobs = session.jobs;
    // A newer job of the same utterance supersedes the queued ones and goes to the back.
    std::erase_if(jobs, [&](const SpeechJob& queued) {
        return queued.lane == job.lane && queued.segment_id == job.segment_id;
    });
    // Runs after the removal above, so with 8 queued and one superseded, 7 remain and nothing is
    // lost; otherwise the oldest job goes, final or not.
    if (jobs.size() >= MAX_QUEUED_JOBS) jobs.pop_front();
    jobs.push_back(std::move(job));
    JOBS_READY.notify_all();
}

std::optional<SpeechJob> take_job(Session& session) {
    if (session.jobs.empty()) return std::nullopt;
    SpeechJob job = std::move(session.jobs.front());
    session.jobs.pop_front();
    return job;
}

void remove_lane_jobs(Session& session, int lane) {
    std::erase_if(session.jobs, [lane](const SpeechJob& job) { return job.lane == lane; });
}

void remove_all_jobs(Session& session) { session.jobs.clear(); }

bool has_lane_job(const Session& session, int lane) {
    return std::any_of(session.jobs.begin(), session.jobs.end(),
                       [lane](const SpeechJob& job) { return job.lane == lane; });
}

void drop_session(std::optional<Session> session) {
    if (!session) return;
    if (session->overlay_enabled) refresh_overlay(HIDDEN_LINES);
    session->captures[0].reset();
    session->captures[1].reset();
    // Wakes waiting threads so that they can notice the session is gone; they get the lock only
    // after the caller releases it.
    JOBS_READY.notify_all();
    // Lines, the channel reference, buffers and queued jobs go with the session here.
}

}  // namespace sonaline
