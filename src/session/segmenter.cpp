#include "segmenter.h"

#include "publication.h"

namespace sonaline {

// Appending within the buffer's capacity never moves the samples jobs share.
static_assert(SegmentBuffer::CAPACITY == MAX_SEGMENT_SAMPLES);

float frame_energy(const float* frame) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
        const float square = frame[i] * frame[i];
        sum += square;
    }
    return sum / static_cast<float>(FRAME_SAMPLES);
}

void process_frame(Lane& lane, int lane_index, const float* frame, std::vector<SpeechJob>& jobs) {
    const float energy = frame_energy(frame);
    const std::uint64_t n = lane.segment.size();
    lane.segment.append(frame, FRAME_SAMPLES);

    // NaN compares false, so a frame with a NaN sample counts as silence.
    const bool is_speech = energy > SPEECH_THRESHOLD;
    bool ended_by_silence = false;
    if (is_speech) {
        lane.silence = 0;
        lane.speech += FRAME_SAMPLES;
    } else {
        lane.silence += FRAME_SAMPLES;
        ended_by_silence = lane.silence >= END_SILENCE_SAMPLES;
    }

    if (lane.speech == 0) {
        // No utterance open: keep only the last pre-roll frames.
        if (n > PREROLL_SAMPLES - FRAME_SAMPLES)
            lane.segment.drop_front(FRAME_SAMPLES);
        return;
    }

    const std::uint64_t length = n + FRAME_SAMPLES;
    const bool final = length >= MAX_SEGMENT_SAMPLES || ended_by_silence;
    if (lane.speech >= MIN_SPEECH_SAMPLES &&
        (final || (is_speech && length - lane.last_emit >= PARTIAL_STEP_SAMPLES))) {
        // Shared, not copied: the lock is held here. The reset below leaves a
        // final job the buffer for itself.
        jobs.push_back(SpeechJob{lane_index, lane.segment.share(), lane.segment_id, final});
        lane.last_emit = length;
    }
    if (final) lane.utterance_reset();
}

}  // namespace sonaline

extern "C" void on_samples(std::uint64_t token, std::int32_t lane, const float* samples,
                           std::int32_t count) {
    using namespace sonaline;
    // Captures are only ever started for lanes 0 and 1.
    if (lane != 0 && lane != 1) return;

    auto guard = SESSION.lock();
    auto& slot = guard.slot();
    if (!slot || token != slot->tokens[lane]) return;
    Session& session = *slot;
    if (!samples) {
        emit_caption(session, lane, std::nullopt, CAPTURE_UNAVAILABLE);
        return;
    }
    if (count <= 0) return;

    Lane& state = session.lanes[lane];
    state.pending.insert(state.pending.end(), samples, samples + count);
    const std::size_t frames = state.pending.size() / FRAME_SAMPLES;
    std::vector<SpeechJob> jobs;
    for (std::size_t k = 0; k < frames; ++k)
        process_frame(state, lane, state.pending.data() + k * FRAME_SAMPLES, jobs);
    state.pending.erase(state.pending.begin(), state.pending.begin() + frames * FRAME_SAMPLES);
    for (SpeechJob& job : jobs) queue_job(session, std::move(job));
}
