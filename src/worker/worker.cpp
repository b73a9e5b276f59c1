#include "worker.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "publication.h"
#include "translator_cache.h"

namespace sonaline {

bool publish(const JobStamp& stamp, const CaptionRow& row) {
    auto guard = SESSION.lock();
    Session* s = guard.current(stamp.session_id);
    if (!s || s->tokens[stamp.lane] != stamp.token || s->epoch != stamp.epoch) return false;
    emit_caption(*s, stamp.lane, row, std::nullopt);
    return row.final || !has_lane_job(*s, stamp.lane);
}

Result<void> run_inference(std::uint64_t session_id, const std::filesystem::path& models_dir,
                           const std::filesystem::path& translation_model_dir, const WorkerParts& parts) {
    auto recognizer = parts.load_recognizer(models_dir);
    if (!recognizer) return Error{recognizer.error()};
    TranslatorCache cache(parts, models_dir, translation_model_dir);

    for (;;) {
        SpeechJob job;
        JobStamp stamp{session_id, 0, 0, 0};
        Languages pair;
        {
            auto guard = SESSION.lock();
            Session* s = guard.current(session_id);
            while (s && s->jobs.empty()) {
                JOBS_READY.wait(guard.lock());  // spurious wake-ups just look again
                s = guard.current(session_id);
            }
            if (!s) return {};
            job = *take_job(*s);
            stamp.lane = job.lane;
            stamp.token = s->tokens[job.lane];
            stamp.epoch = s->epoch;
            pair = s->pair;
        }

        // Made outside the lock: a partial job's samples are copied only here.
        const std::size_t rev = job.samples.size();
        const std::vector<float> samples = std::move(job.samples).release();
        auto text = recognizer.value()->transcribe(samples, pair.from);
        if (!text) return Error{text.error()};
        if (auto followed = cache.follow(pair.to); !followed) return followed;

        CaptionRow row{stamp.token * ROW_ID_STRIDE + job.segment_id, rev, std::move(text).value(), std::nullopt,
                       job.final};
        const bool worth = publish(stamp, row);
        if (worth && !row.text.empty() && cache.translator()) {
            auto translation = cache.translator()->translate(row.text);
            if (!translation) return Error{translation.error()};
            row.translation = std::move(translation).value();
            (void)publish(stamp, row);
        }
    }
}

namespace {

// An exception from whisper.cpp, the ONNX Runtime glue or the standard
// library would end the whole program; here it ends only the worker, as any
// other failure of its work does. The session lock and everything the worker
// owns are released by unwinding before the failure path runs.
Result<void> run_guarded(const WorkerArgs& args) {
    try {
        const WorkerParts parts = worker_parts();
        return run_inference(args.session_id, args.models_dir, args.translation_model_dir, parts);
    } catch (const std::exception& e) {
        return Error{e.what()};
    } catch (...) {
        return Error{"an unexpected error ended the transcription"};
    }
}

}  // namespace

void inference_thread(WorkerArgs args) {
    auto result = run_guarded(args);
    if (result) return;

    std::fprintf(stderr, "Local inference: %s\n", result.error().c_str());
    auto guard = SESSION.lock();
    Session* s = guard.current(args.session_id);
    if (!s) return;
    s->tokens = {0, 0};
    emit_caption(*s, 0, std::nullopt, INFERENCE_FAILED);
    emit_caption(*s, 1, std::nullopt, INFERENCE_FAILED);
    drop_session(std::exchange(guard.slot(), std::nullopt));
}

}  // namespace sonaline
