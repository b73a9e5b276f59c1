// Temporary: the real recogniser and translator are being merged in.
#include "worker_parts.h"

namespace sonaline {
WorkerParts real_worker_parts() {
    WorkerParts parts;
    parts.load_recognizer = [](const std::filesystem::path&) -> Result<std::unique_ptr<SpeechRecognizer>> {
        return Error{"The speech recogniser is not built yet"};
    };
    parts.load_translator = [](const std::filesystem::path&, const std::filesystem::path&) -> Result<std::unique_ptr<TextTranslator>> {
        return Error{"The translator is not built yet"};
    };
    parts.verify_model_files = [](const std::filesystem::path&) { return false; };
    return parts;
}
}  // namespace sonaline
