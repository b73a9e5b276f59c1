#include "translator_cache.h"

namespace sonaline {

Result<void> TranslatorCache::follow(std::optional<Language> target) {
    if (!target) {
        translator_.reset();
        target_.reset();
        return {};
    }
    if (translator_ && target_ == target) return {};

    std::filesystem::path model_dir = models_dir_;  // zh: the English -> Chinese model in the resources
    if (*target == Language::en) {
        // The downloaded model is checked again at every switch to it.
        if (!parts_.verify_model_files(translation_model_dir_)) return Error{"Invalid translation model"};
        model_dir = translation_model_dir_;
    }
    auto loaded = parts_.load_translator(models_dir_, model_dir);
    if (!loaded) return Error{loaded.error()};
    translator_ = std::move(loaded).value();  // the old one goes only now
    target_ = target;
    return {};
}

}  // namespace sonaline
