// ONNX Runtime, loaded at run time: the process-wide library path, library,
// C API table (version 22) and environment, and owners for its objects.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <onnxruntime_c_api.h>

#include "result.h"

namespace sonaline::translate {

// The C API version this program is written against.
inline constexpr std::uint32_t ORT_API_VERSION_USED = 22;

// The first offer in the process is kept; later ones are ignored.
void offer_runtime_library(const std::filesystem::path& library);

// Loads the offered library, checks it and creates the environment, the first
// time it succeeds; afterwards it changes nothing. A failure keeps only the
// path, so a later call tries again.
Result<void> commit_runtime();

// Valid once commit_runtime has succeeded.
const OrtApi& ort_api();
OrtEnv* ort_env();

// The status's message, releasing it; empty text for success (null).
std::string take_message(OrtStatus* status);

struct OrtReleaser {
    void operator()(OrtSession* p) const { ort_api().ReleaseSession(p); }
    void operator()(OrtSessionOptions* p) const { ort_api().ReleaseSessionOptions(p); }
    void operator()(OrtValue* p) const { ort_api().ReleaseValue(p); }
    void operator()(OrtMemoryInfo* p) const { ort_api().ReleaseMemoryInfo(p); }
    void operator()(OrtTensorTypeAndShapeInfo* p) const { ort_api().ReleaseTensorTypeAndShapeInfo(p); }
};
using SessionPtr = std::unique_ptr<OrtSession, OrtReleaser>;
using SessionOptionsPtr = std::unique_ptr<OrtSessionOptions, OrtReleaser>;
using ValuePtr = std::unique_ptr<OrtValue, OrtReleaser>;
using MemoryInfoPtr = std::unique_ptr<OrtMemoryInfo, OrtReleaser>;
using TensorInfoPtr = std::unique_ptr<OrtTensorTypeAndShapeInfo, OrtReleaser>;

}  // namespace sonaline::translate
