// A loaded translation engine: the tokenizer and the encoder and decoder
// sessions of one encoder-decoder model.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ort_runtime.h"
#include "result.h"
#include "tokenizer.h"

namespace sonaline::translate {

inline constexpr int INTRA_OP_THREADS = 2;
inline constexpr const char* RUNTIME_LIBRARY_FILE = "libonnxruntime.so";
inline constexpr const char* TOKENIZER_FILE = "tokenizer.json";
inline constexpr const char* ENCODER_FILE = "encoder_model_quantized.onnx";
inline constexpr const char* DECODER_FILE = "decoder_model_quantized.onnx";

// Moved, never copied; dropping it releases the tokenizer and both sessions.
struct Translator {
    Tokenizer tokenizer;
    SessionPtr encoder;
    SessionPtr decoder;
};

// The runtime directory holds the ONNX Runtime library, the model directory
// the model's three files. When the two differ (the downloaded model), its
// tokenizer definition is corrected in memory first.
Result<Translator> load_translator(const std::filesystem::path& runtime_dir, const std::filesystem::path& model_dir);

// One CPU session of a model file, with INTRA_OP_THREADS threads.
Result<SessionPtr> open_session(const std::filesystem::path& model_dir, std::string_view file_name);

// The same directory as written: empty and "." components are ignored, nothing
// else (no "..", links or case folding).
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// The downloaded model's definition with "normalizer" set to NFKC and the
// model's "unk_id" set to 1, as compact JSON text.
Result<std::string> corrected_definition(std::string_view bytes);

}  // namespace sonaline::translate
