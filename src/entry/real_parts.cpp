#include "models/verify.h"
#include "whisper_recognizer.h"
#include "worker_parts.h"

namespace sonaline {

WorkerParts real_worker_parts() {
    WorkerParts parts;
    parts.load_recognizer = load_speech_recognizer;
    parts.load_translator = [](const std::filesystem::path&,
                               const std::filesystem::path&) -> Result<std::unique_ptr<TextTranslator>> {
        return Error{"The translator is not built yet"};
    };
    parts.verify_model_files = [](const std::filesystem::path& dir) { return models::verify_model_files(dir); };
    return parts;
}

}  // namespace sonaline
