#include "speech_model.h"

#include <mutex>
#include <string>

#include <whisper.h>

namespace sonaline {

namespace {

// whisper.cpp and ggml report every loading step on standard error. The
// program's own error texts already say what failed, and standard error is
// kept for those alone.
void discard(ggml_log_level, const char*, void*) {}

void quiet_whisper_log() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(discard, nullptr); });
}

}  // namespace

void WhisperContextFree::operator()(whisper_context* context) const { whisper_free(context); }
void WhisperStateFree::operator()(whisper_state* state) const { whisper_free_state(state); }

whisper_context_params speech_context_params() {
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = true;
    params.flash_attn = false;  // whisper.cpp defaults to true
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_n_top = -1;
    params.dtw_aheads = {0, nullptr};
    params.dtw_mem_size = 134217728;  // 128 MiB
    return params;
}

Result<SpeechModel> load_whisper(const std::filesystem::path& models_dir) {
    quiet_whisper_log();
    const std::filesystem::path path = models_dir / SPEECH_MODEL_FILE;
    if (path.native().find('\0') != std::string::npos)
        return Error{"The speech model path holds a NUL byte"};

    SpeechModel::Context context(
        whisper_init_from_file_with_params_no_state(path.c_str(), speech_context_params()));
    if (!context) return Error{"The speech model could not be loaded from " + path.string()};

    SpeechModel::State state(whisper_init_state(context.get()));
    if (!state) return Error{"The speech recogniser could not create its decoding state for " + path.string()};

    return SpeechModel(std::move(context), std::move(state));
}

}  // namespace sonaline
