#include "speech_model.h"

#include <cstdio>
#include <mutex>
#include <string>

#include <whisper.h>

#include "speech_model_file.h"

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

// whisper.cpp reads the file that was checked, through the handle that stays
// open, so a file replaced at its path in between is never loaded unchecked.
whisper_model_loader file_loader(std::FILE* file) {
    whisper_model_loader loader{};
    loader.context = file;
    loader.read = [](void* context, void* output, std::size_t size) {
        return std::fread(output, 1, size, static_cast<std::FILE*>(context));
    };
    loader.eof = [](void* context) { return std::feof(static_cast<std::FILE*>(context)) != 0; };
    loader.close = [](void*) {};  // the handle's owner closes it
    return loader;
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

    const std::string failed = "The speech model could not be loaded from " + path.string();
    Result<File> file = open_model_file(path);
    if (!file) return Error{failed};
    if (Result<void> checked = check_speech_model_file(file.value().get()); !checked)
        return Error{failed + ": " + checked.error()};
    std::rewind(file.value().get());

    whisper_model_loader loader = file_loader(file.value().get());
    SpeechModel::Context context(whisper_init_with_params_no_state(&loader, speech_context_params()));
    if (!context) return Error{failed};

    SpeechModel::State state(whisper_init_state(context.get()));
    if (!state) return Error{"The speech recogniser could not create its decoding state for " + path.string()};

    return SpeechModel(std::move(context), std::move(state));
}

}  // namespace sonaline
