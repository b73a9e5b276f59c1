#include "model_wrappers.h"

#include "arguments.h"
#include "async/runtime.h"
#include "models/commands.h"

namespace sonaline {

void run_installed(Call& call) {
    auto& runtime = async::shared_runtime();
    runtime.spawn([&runtime, call = std::move(call)]() mutable {
        models::installed(runtime, *call.app, std::move(call.responder));
    });
}

void run_download(Call& call) {
    auto& runtime = async::shared_runtime();
    runtime.spawn([&runtime, call = std::move(call)]() mutable {
        auto progress = ArgumentReader(call).channel("progress");
        if (!progress) return call.responder.reject(progress.error());
        models::download(runtime, *call.app, std::move(progress).value(), std::move(call.responder));
    });
}

void run_cancel_download(Call& call) {
    models::cancel_download();
    call.responder.resolve(nullptr);
}

}  // namespace sonaline
