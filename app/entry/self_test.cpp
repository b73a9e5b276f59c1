#include "self_test.h"

#include <string>

#include "app_handle.h"
#include "model_loaders.h"

namespace sonaline {

namespace {

struct Passed {
    std::string translation;
    std::string speech_device;  // empty for a stand-in recogniser
};

Result<Passed> self_test(const WorkerParts& parts, const Result<std::filesystem::path>& executable) {
    if (!executable) return Error{executable.error()};
    // The parent-directory step stays as it is, like the path the user would type.
    const auto models = executable.value().parent_path() / BUNDLED_MODELS_DIR;
    auto speech = parts.load_recognizer(models);
    if (!speech) return Error{speech.error()};
    auto translator = parts.load_translator(models, models);
    if (!translator) return Error{translator.error()};
    auto translation = translator.value()->translate(SELF_TEST_SENTENCE);
    if (!translation) return Error{translation.error()};
    if (translation.value().find(SELF_TEST_EXPECTED) == std::string::npos)
        return Error{"Unexpected translation: " + translation.value()};
    return Passed{std::move(translation).value(), speech.value()->device()};
}

}  // namespace

int run_self_test(const WorkerParts& parts, const Result<std::filesystem::path>& executable, std::FILE* out,
                  std::FILE* err) {
    auto result = self_test(parts, executable);
    if (!result) {
        std::fprintf(err, "%s\n", result.error().c_str());
        return 1;
    }
    // Where speech recognition ran goes beside the output, which stays as it is.
    if (!result.value().speech_device.empty())
        std::fprintf(err, "Speech recognition ran on: %s\n", result.value().speech_device.c_str());
    std::fprintf(out, "Offline models ready: %s\n", result.value().translation.c_str());
    return 0;
}

int check_models() { return run_self_test(real_model_loaders(), executable_path(), stdout, stderr); }

}  // namespace sonaline
