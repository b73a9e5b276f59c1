#include "model_loaders.h"

#include "translate_text.h"
#include "translator.h"
#include "whisper_recognizer.h"

namespace sonaline {

namespace {

class OnnxTranslator : public TextTranslator {
public:
    explicit OnnxTranslator(translate::Translator translator) : translator_(std::move(translator)) {}
    Result<std::string> translate(std::string_view text) override {
        return translate::translate_text(translator_, text);
    }

private:
    translate::Translator translator_;
};

}  // namespace

WorkerParts real_model_loaders() {
    WorkerParts parts;
    parts.load_recognizer = load_speech_recognizer;
    parts.load_translator = [](const std::filesystem::path& runtime_dir,
                               const std::filesystem::path& model_dir) -> Result<std::unique_ptr<TextTranslator>> {
        auto loaded = translate::load_translator(runtime_dir, model_dir);
        if (!loaded) return Error{loaded.error()};
        return std::unique_ptr<TextTranslator>(std::make_unique<OnnxTranslator>(std::move(loaded).value()));
    };
    return parts;
}

}  // namespace sonaline
