// The real speech recogniser and translator loaders, all the self-test needs.
#pragma once

#include "worker_parts.h"

namespace sonaline {

// whisper.cpp and the ONNX translator; no model-file check (the desktop's
// real_worker_parts adds it).
WorkerParts real_model_loaders();

}  // namespace sonaline
