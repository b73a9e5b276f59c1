/*
 * Decodes one job per call: the samples are padded and run greedily through whisper.cpp, and the
 * segments read back from the same state go to transcript_text, which decides what is kept.
 */
#include "whisper_recognizer.h"

#include <climits>
#include <string>

#include <whisper.h>

#include "transcript_text.h"
#include "whisper_audio.h"

namespace sonaline {

whisper_full_params transcription_params(Language spoken) {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    const bool chinese = spoken == Language::zh;
    params.language = chinese ? "zh" : "en";
    params.initial_prompt = chinese ? ZH_INITIAL_PROMPT : nullptr;
    params.n_threads = WHISPER_THREADS;
    // Keeps text decoded in an earlier job from being used as a prompt for this one.
    params.no_context = true;
    params.no_timestamps = true;
    params.single_segment = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.temperature_inc = 0.0f;  // no temperature fallback
    return params;
}

Result<std::string> WhisperRecognizer::transcribe(const std::vector<float>& samples, Language spoken) {
    const std::vector<float> audio = whisper_audio(samples);
    // whisper.cpp takes the sample count as an int, so the padded length is checked before the
    // cast below.
    if (audio.size() > static_cast<std::size_t>(INT_MAX)) return Error{"The speech job is too long to transcribe"};
    whisper_context* context = model_.context();
    whisper_state* state = model_.state();

    const int status = whisper_full_with_state(context, state, transcription_params(spoken), audio.data(),
                                               static_cast<int>(audio.size()));
    if (status != 0) return Error{"Speech recognition failed (whisper.cpp status " + std::to_string(status) + ")"};

    const int count = whisper_full_n_segments_from_state(state);
    std::vector<RecognizedSegment> segments;
    // A negative count would turn into a huge size in the cast.
    segments.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (int i = 0; i < count; ++i) {
        RecognizedSegment segment;
        segment.no_speech_prob = whisper_full_get_segment_no_speech_prob_from_state(state, i);
        // Dropped segments are never read, as whisper.cpp's text of them does not matter.
        if (segment.no_speech_prob < NO_SPEECH_LIMIT) {
            // A null text leaves the optional empty, which transcript_text reports as an error for
            // a kept segment.
            if (const char* text = whisper_full_get_segment_text_from_state(state, i)) segment.text = text;
        }
        segments.push_back(std::move(segment));
    }
    return transcript_text(segments);
}

Result<std::unique_ptr<SpeechRecognizer>> load_speech_recognizer(const std::filesystem::path& models_dir) {
    Result<SpeechModel> model = load_whisper(models_dir);
    if (!model) return Error{model.error()};
    // The recogniser takes over the model, which then lives as long as the returned object.
    return std::unique_ptr<SpeechRecognizer>(std::make_unique<WhisperRecognizer>(std::move(model).value()));
}

}  // namespace sonaline
