// The loaded speech model: one whisper.cpp context and one decoding state on
// it, used by one thread for every job of a session.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "result.h"

struct whisper_context;
struct whisper_context_params;
struct whisper_state;

namespace sonaline {

inline constexpr const char* SPEECH_MODEL_FILE = "ggml-small.bin";

struct WhisperContextFree {
    void operator()(whisper_context* context) const;
};
struct WhisperStateFree {
    void operator()(whisper_state* state) const;
};

class SpeechModel {
public:
    using Context = std::unique_ptr<whisper_context, WhisperContextFree>;
    using State = std::unique_ptr<whisper_state, WhisperStateFree>;

    // The state must belong to the context.
    SpeechModel(Context context, State state) : context_(std::move(context)), state_(std::move(state)) {}

    whisper_context* context() const { return context_.get(); }
    whisper_state* state() const { return state_.get(); }

private:
    // Declared in this order so that the state is released before its context.
    Context context_;
    State state_;
};

// GPU use on, flash attention off (whisper.cpp's default is on), no
// token-level timestamps.
whisper_context_params speech_context_params();

// Loads models_dir / SPEECH_MODEL_FILE (GPU use on, flash attention off) and
// creates its decoding state; failures come back as display texts.
Result<SpeechModel> load_whisper(const std::filesystem::path& models_dir);

}  // namespace sonaline
