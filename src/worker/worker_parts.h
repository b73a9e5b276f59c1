// What the transcription worker needs of the speech recogniser and the
// translator, as replaceable loaders: the real ones by default, scripted ones
// where a test must control exactly what is heard and when.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "languages.h"
#include "speech_recognizer.h"
#include "result.h"

namespace sonaline {

class TextTranslator {
public:
    virtual ~TextTranslator() = default;
    virtual Result<std::string> translate(std::string_view text) = 0;
};

struct WorkerParts {
    std::function<Result<std::unique_ptr<SpeechRecognizer>>(const std::filesystem::path& models_dir)> load_recognizer;
    std::function<Result<std::unique_ptr<TextTranslator>>(const std::filesystem::path& runtime_dir,
                                                          const std::filesystem::path& model_dir)>
        load_translator;
    std::function<bool(const std::filesystem::path& model_dir)> verify_model_files;
};

// The real recogniser (whisper.cpp), translator and model check; the
// program's entry installs them.
WorkerParts real_worker_parts();

// The parts every new worker takes. Until some are installed, loading fails
// with a clear text, so a worker ends through its failure path.
WorkerParts worker_parts();
void set_worker_parts(WorkerParts parts);

}  // namespace sonaline
