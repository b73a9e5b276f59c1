// The offline self-test: load the resource models, translate one sentence.
#pragma once

#include <cstdio>
#include <filesystem>

#include "worker_parts.h"

namespace sonaline {

inline constexpr const char* BUNDLED_MODELS_DIR = "../Resources/models";
inline constexpr const char* SELF_TEST_SENTENCE = "The train to London leaves tomorrow morning.";
inline constexpr const char* SELF_TEST_EXPECTED = "伦敦";

// Returns the exit status: 0 with "Offline models ready: ..." on out, or 1
// with the error on err and nothing on out.
int run_self_test(const WorkerParts& parts, const Result<std::filesystem::path>& executable, std::FILE* out,
                  std::FILE* err);

// The self-test of this executable with the real models.
int check_models();

}  // namespace sonaline
