#include "speech_model.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <whisper.h>

#include "speech_device.h"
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

// While the model goes to a GPU, what whisper.cpp logs as an error and what
// ggml-vulkan writes to std::cerr (a failed allocation) is kept, as the
// reason for falling back to the CPU, rather than shown.
class GpuFailureCapture {
public:
    GpuFailureCapture() : old_cerr_(std::cerr.rdbuf(cerr_.rdbuf())) { whisper_log_set(collect, &log_); }
    ~GpuFailureCapture() {
        std::cerr.rdbuf(old_cerr_);
        whisper_log_set(discard, nullptr);
    }
    GpuFailureCapture(const GpuFailureCapture&) = delete;
    GpuFailureCapture& operator=(const GpuFailureCapture&) = delete;

    // The first line reported (the cause; later ones are its consequences),
    // or `otherwise`.
    std::string reason(const std::string& otherwise) const {
        std::istringstream lines(cerr_.str() + log_);
        for (std::string line; std::getline(lines, line);)
            if (line.find_first_not_of(" \t") != std::string::npos) return line;
        return otherwise;
    }

private:
    static void collect(ggml_log_level level, const char* text, void* log) {
        if (level == GGML_LOG_LEVEL_ERROR && text) *static_cast<std::string*>(log) += text;
    }

    std::ostringstream cerr_;
    std::streambuf* old_cerr_;
    std::string log_;
};

// The model and its state on `gpu`, or on the CPU backend (with ggml's BLAS
// backend) when there is none. A GPU's failure comes back as its reason, the
// CPU's as the display text.
Result<SpeechModel> load_on(std::FILE* file, const std::optional<ComputeDevice>& gpu, const std::string& path) {
    whisper_context_params params = speech_context_params();
    params.use_gpu = gpu.has_value();
    params.gpu_device = 0;  // the chosen device is the first GPU whisper.cpp counts

    std::optional<GpuFailureCapture> capture;
    if (gpu) capture.emplace();
    try {
        std::rewind(file);
        whisper_model_loader loader = file_loader(file);
        SpeechModel::Context context(whisper_init_with_params_no_state(&loader, params));
        if (!context)
            return Error{capture ? capture->reason("the model could not be loaded")
                                 : "The speech model could not be loaded from " + path};
        SpeechModel::State state(whisper_init_state(context.get()));
        if (!state)
            return Error{capture ? capture->reason("the decoding state could not be created")
                                 : "The speech recogniser could not create its decoding state for " + path};
        return SpeechModel(std::move(context), std::move(state), device_label(gpu));
    } catch (const std::exception& e) {
        // A driver fault thrown through ggml-vulkan.
        return Error{capture ? capture->reason(e.what())
                             : "The speech model could not be loaded from " + path + ": " + e.what()};
    }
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

Result<SpeechModel> load_whisper(const std::filesystem::path& models_dir, std::FILE* err) {
    quiet_whisper_log();
    const std::filesystem::path path = models_dir / SPEECH_MODEL_FILE;
    if (path.native().find('\0') != std::string::npos)
        return Error{"The speech model path holds a NUL byte"};

    const std::string failed = "The speech model could not be loaded from " + path.string();
    Result<File> file = open_model_file(path);
    if (!file) return Error{failed};
    if (Result<void> checked = check_speech_model_file(file.value().get()); !checked)
        return Error{failed + ": " + checked.error()};

    std::FILE* checked_file = file.value().get();
    auto attempt = [&](const std::optional<ComputeDevice>& gpu) { return load_on(checked_file, gpu, path.string()); };
    return load_on_speech_device<SpeechModel>(ggml_compute_devices(), attempt, err);
}

}  // namespace sonaline
