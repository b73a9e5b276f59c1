// The loaded speech model: one whisper.cpp context and one decoding state on
// it, used by one thread for every job of a session.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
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

    // The state must belong to the context; `device` names where it runs.
    SpeechModel(Context context, State state, std::string device = "CPU")
        : context_(std::move(context)), state_(std::move(state)), device_(std::move(device)) {}

    whisper_context* context() const { return context_.get(); }
    whisper_state* state() const { return state_.get(); }
    // "CPU", or "GPU Vulkan0 (its name)".
    const std::string& device() const { return device_; }

private:
    // Declared in this order so that the state is released before its context.
    Context context_;
    State state_;
    std::string device_;
};

// GPU use on, flash attention off (whisper.cpp's default is on), no
// token-level timestamps.
whisper_context_params speech_context_params();

// Loads models_dir / SPEECH_MODEL_FILE (flash attention off) on the machine's
// GPU where there is one, else on the CPU, and creates its decoding state;
// failures come back as display texts. A GPU that cannot take the model is
// reported in one line on `err` and the CPU takes it instead.
Result<SpeechModel> load_whisper(const std::filesystem::path& models_dir, std::FILE* err = stderr);

}  // namespace sonaline
