// The speech recogniser on whisper.cpp: one job's audio through
// whisper_full_with_state with the session's spoken language.
#pragma once

#include <filesystem>
#include <memory>

#include "speech_model.h"
#include "speech_recognizer.h"

struct whisper_full_params;

namespace sonaline {

inline constexpr int WHISPER_THREADS = 4;
// "The following is a Mandarin transcription in Simplified Chinese."
inline constexpr const char* ZH_INITIAL_PROMPT = "以下是简体中文的普通话转写。";

// Greedy decoding with the settings of every job; `language` and
// `initial_prompt` point at static texts.
whisper_full_params transcription_params(Language spoken);

class WhisperRecognizer final : public SpeechRecognizer {
public:
    explicit WhisperRecognizer(SpeechModel model) : model_(std::move(model)) {}

    Result<std::string> transcribe(const std::vector<float>& samples, Language spoken) override;
    std::string device() const override { return model_.device(); }

    const SpeechModel& model() const { return model_; }

private:
    SpeechModel model_;
};

// load_whisper(models_dir) wrapped as a recogniser.
Result<std::unique_ptr<SpeechRecognizer>> load_speech_recognizer(const std::filesystem::path& models_dir);

}  // namespace sonaline
