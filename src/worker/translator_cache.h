// The one translator a worker keeps, loaded for the target of the job in hand.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "languages.h"
#include "result.h"
#include "worker_parts.h"

namespace sonaline {

class TranslatorCache {
public:
    TranslatorCache(const WorkerParts& parts, std::filesystem::path models_dir,
                    std::filesystem::path translation_model_dir)
        : parts_(parts), models_dir_(std::move(models_dir)), translation_model_dir_(std::move(translation_model_dir)) {}

    // Releases, keeps or loads so that the cache serves target.
    Result<void> follow(std::optional<Language> target);
    TextTranslator* translator() const { return translator_.get(); }

private:
    const WorkerParts& parts_;
    std::filesystem::path models_dir_;
    std::filesystem::path translation_model_dir_;
    std::unique_ptr<TextTranslator> translator_;
    std::optional<Language> target_;
};

}  // namespace sonaline
