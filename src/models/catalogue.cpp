/*
 * Strips leading folders from catalogue paths: "onnx/encoder_model_quantized.onnx" becomes
 * "encoder_model_quantized.onnx", and "tokenizer.json" stays as it is.
 */
#include "models/catalogue.h"

namespace sonaline::models {

std::string_view local_name(const ModelFile& file) {
    std::string_view name = file.path;
    constexpr std::string_view prefix = "onnx/";
    while (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    return name;
}

}  // namespace sonaline::models
