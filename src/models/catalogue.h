// The downloadable Chinese -> English translation model: its three files with
// their exact sizes and digests, and the two mirrors that serve them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace sonaline::models {

struct ModelFile {
    std::string_view path;    // relative to the repository root on the mirrors
    std::uint64_t size;       // exact length in bytes
    std::string_view sha256;  // 64 lower-case hex digits
};

// Xenova's conversion of opus-mt-zh-en at the fallback's pinned revision. The
// order is the order of every check and of the download.
inline constexpr std::array<ModelFile, 3> MODEL_FILES{{
    {"tokenizer.json", 6'381'339,
     "b306d0301cf280bfd647d7067b5ade2a97b987e6d678df110703c002433643ff"},
    {"onnx/encoder_model_quantized.onnx", 52'899'742,
     "84d5e171b626bc8b6b220d022ac58696e9528c25deeacca62b5cbf4364547a99"},
    {"onnx/decoder_model_quantized.onnx", 59'842'102,
     "debcc3054b9ff9aaed972bd6e251a459abe1e2f1402da1efa63163dc2f46ef73"},
}};

// Tried in this order; compiled in, with no run-time way to change them.
inline constexpr std::array<std::string_view, 2> MODEL_MIRRORS{
    "https://www.modelscope.cn/models/Xenova/opus-mt-zh-en/resolve/master",
    "https://huggingface.co/Xenova/opus-mt-zh-en/resolve/39d480d52a9ea3065a1f117adfe4dbc55de10e6f",
};

// The page's download percentage divides by this same total.
inline constexpr std::uint64_t MODEL_TOTAL_BYTES = [] {
    std::uint64_t total = 0;
    for (const auto& f : MODEL_FILES) total += f.size;
    return total;
}();
static_assert(MODEL_TOTAL_BYTES == 119'123'183);

inline constexpr std::string_view CURL_PROGRAM = "/usr/bin/curl";

// What a download fetches and from where. Production uses only
// PRODUCTION_SOURCE; the tests give their own files, local mirrors and curl.
struct ModelSource {
    std::span<const ModelFile> files;
    std::span<const std::string_view> mirrors;
    std::string_view curl = CURL_PROGRAM;
};

inline constexpr ModelSource PRODUCTION_SOURCE{MODEL_FILES, MODEL_MIRRORS, CURL_PROGRAM};

// The file's name in the flat model directory: the path without its leading
// "onnx/" folders.
std::string_view local_name(const ModelFile& file);

}  // namespace sonaline::models
