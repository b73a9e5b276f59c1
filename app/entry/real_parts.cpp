#include "model_loaders.h"
#include "models/verify.h"
#include "worker_parts.h"

namespace sonaline {

WorkerParts real_worker_parts() {
    WorkerParts parts = real_model_loaders();
    parts.verify_model_files = [](const std::filesystem::path& dir) { return models::verify_model_files(dir); };
    return parts;
}

}  // namespace sonaline
