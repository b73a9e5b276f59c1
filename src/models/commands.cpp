#include "models/commands.h"

#include <optional>
#include <thread>
#include <utility>

#include "model_dir.h"
#include "models/download.h"
#include "models/verify.h"

namespace fs = std::filesystem;

namespace sonaline::models {

namespace {

// Holds the download claim; giving it back is certain even when the
// continuation that owns it never runs.
class DownloadClaim {
public:
    // Nothing when another download holds the claim.
    static std::optional<DownloadClaim> take() {
        // exchange returns the old value, so of two simultaneous callers just one sees false and
        // gets the claim.
        if (DOWNLOADING.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
        return DownloadClaim();
    }
    // The source gives up held_, or its destructor would clear the flag while the download still
    // runs.
    DownloadClaim(DownloadClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    DownloadClaim& operator=(DownloadClaim&&) = delete;
    ~DownloadClaim() { release(); }

    void release() {
        // Acts once per claim: a second store from the destructor could clear a claim that a later
        // download has taken meanwhile.
        if (std::exchange(held_, false)) DOWNLOADING.store(false, std::memory_order_release);
    }

private:
    DownloadClaim() = default;
    bool held_ = true;
};

}  // namespace

bool check_installed_blocking(fs::path model_dir) { return verify_model_files(model_dir); }

void cancel_download() { CANCEL_DOWNLOAD.store(true, std::memory_order_relaxed); }

bool wait_download_ended(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The claim is given back only after the blocking task has cleaned up.
    while (DOWNLOADING.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

namespace detail {

void installed(async::Runtime& runtime, const AppHandle& app, const ModelSource& source, async::Responder reply) {
    auto dir = translation_model_dir(app);
    if (!dir) return reply.reject(dir.error());
    // The task copies the span, not the files, so the array behind it must outlive the task.
    runtime.spawn_blocking(
        [files = source.files, dir = std::move(dir.value())] { return verify_model_files(dir, files); },
        [reply = std::move(reply)](Result<bool> outcome) mutable {
            if (!outcome) return reply.reject(outcome.error());
            reply.resolve(outcome.value());
        });
}

void download(async::Runtime& runtime, const AppHandle& app, const ModelSource& source,
              std::shared_ptr<OutputChannel> progress, async::Responder reply) {
    auto dir = translation_model_dir(app);
    if (!dir) return reply.reject(dir.error());
    auto claim = DownloadClaim::take();
    if (!claim) return reply.reject("Download in progress");
    // Cleared only after the claim is won; earlier, a refused request would wipe out a cancel
    // meant for the running download.
    CANCEL_DOWNLOAD.store(false, std::memory_order_relaxed);

    runtime.spawn_blocking(
        [source, dir = std::move(dir.value()), progress = std::move(progress)]() mutable {
            return detail::download_blocking(source, std::move(dir), std::move(progress));
        },
        [claim = std::move(*claim), reply = std::move(reply)](Result<Result<void>> outcome) mutable {
            // Released before answering, so a new download requested on receiving the reply is not
            // refused.
            claim.release();
            // The outer error comes from running the task, the inner one from the download itself.
            if (!outcome) return reply.reject(outcome.error());
            if (!outcome.value()) return reply.reject(outcome.value().error());
            reply.resolve(nullptr);
        });
}

}  // namespace detail

void installed(async::Runtime& runtime, const AppHandle& app, async::Responder reply) {
    detail::installed(runtime, app, PRODUCTION_SOURCE, std::move(reply));
}

void download(async::Runtime& runtime, const AppHandle& app, std::shared_ptr<OutputChannel> progress,
              async::Responder reply) {
    detail::download(runtime, app, PRODUCTION_SOURCE, std::move(progress), std::move(reply));
}

}  // namespace sonaline::models
