#include "model_wrappers.h"

#include <atomic>

namespace sonaline {

// Placeholder until the model download lands.
namespace { std::atomic<bool> cancel_requested{false}; }

void run_installed(Call& call) { call.responder.reject("The model catalogue is not available yet"); }
void run_download(Call& call) { call.responder.reject("The model download is not available yet"); }
void run_cancel_download(Call& call) {
    request_download_cancel();
    call.responder.resolve(nullptr);
}
void request_download_cancel() { cancel_requested.store(true, std::memory_order_relaxed); }

}  // namespace sonaline
