/*
 * Keeps one process-wide set of worker parts behind a mutex and hands out copies of it. A worker
 * holds its own copy, so installing other parts later affects only calls to worker_parts made
 * afterwards.
 */
#include "worker_parts.h"

#include <mutex>
#include <optional>

namespace sonaline {

namespace {

struct Installed {
    std::mutex mutex;
    std::optional<WorkerParts> parts;
};

Installed& installed() {
    static Installed instance;
    return instance;
}

}  // namespace

WorkerParts worker_parts() {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    if (slot.parts) return *slot.parts;
    WorkerParts none;
    none.load_recognizer = [](const std::filesystem::path&) -> Result<std::unique_ptr<SpeechRecognizer>> {
        return Error{"No speech recogniser is installed"};
    };
    none.load_translator = [](const std::filesystem::path&,
                              const std::filesystem::path&) -> Result<std::unique_ptr<TextTranslator>> {
        return Error{"No translator is installed"};
    };
    none.verify_model_files = [](const std::filesystem::path&) { return false; };
    return none;
}

void set_worker_parts(WorkerParts parts) {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    slot.parts = std::move(parts);
}

}  // namespace sonaline
