// Lays out a resource models directory from the generated fixture models and
// the real ONNX Runtime library. The including target defines RUNTIME_LIBRARY,
// SPEECH_FIXTURES_DIR and TRANSLATE_FIXTURES.
#pragma once

#include <filesystem>
#include <string>

namespace fake {

inline void link_speech_fixture(const std::filesystem::path& models, const std::string& fixture) {
    std::filesystem::remove(models / "ggml-small.bin");
    std::filesystem::create_symlink(std::filesystem::path(SPEECH_FIXTURES_DIR) / fixture / "ggml-small.bin",
                                    models / "ggml-small.bin");
}

inline void link_translator_fixture(const std::filesystem::path& models, const std::string& fixture) {
    for (const char* file : {"tokenizer.json", "encoder_model_quantized.onnx", "decoder_model_quantized.onnx"}) {
        std::filesystem::remove(models / file);
        std::filesystem::create_symlink(std::filesystem::path(TRANSLATE_FIXTURES) / fixture / file, models / file);
    }
}

// The scripted speech model, the English -> Chinese fixture translator and the runtime.
inline void link_fixture_models(const std::filesystem::path& models) {
    std::filesystem::create_directories(models);
    std::filesystem::create_symlink(RUNTIME_LIBRARY, models / "libonnxruntime.so");
    link_speech_fixture(models, "scripted");
    link_translator_fixture(models, "en-zh-quantized");
}

}  // namespace fake
