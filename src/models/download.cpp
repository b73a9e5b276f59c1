#include "models/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "models/child_process.h"
#include "models/verify.h"

namespace fs = std::filesystem;

namespace sonaline::models {

std::atomic<bool> DOWNLOADING{false};
std::atomic<bool> CANCEL_DOWNLOAD{false};

namespace {

constexpr const char* CANCELLED = "Cancelled";

bool cancel_requested() { return CANCEL_DOWNLOAD.load(std::memory_order_relaxed); }

std::uint64_t partial_length(const fs::path& target, std::uint64_t cap) {
    std::error_code ec;
    const auto n = fs::file_size(target, ec);
    if (ec) return 0;  // curl has not created it yet
    return n < cap ? n : cap;
}

fs::path with_pid_extension(const fs::path& model_dir, std::string_view kind) {
    fs::path p = model_dir;
    p.replace_extension(std::string(kind) + std::to_string(::getpid()));
    return p;
}

// One attempt at one file from one mirror. The outer result is a hard error
// (ends the download at once); the inner bool says whether the attempt succeeded.
Result<bool> attempt(const ModelSource& source, const ModelFile& file, std::string_view mirror,
                     const fs::path& target, std::uint64_t done, OutputChannel& progress) {
    if (cancel_requested()) return Error{CANCELLED};
    auto child = ChildProcess::start(std::string(source.curl), detail::curl_arguments(file, target, mirror));
    if (!child) return Error{child.error()};

    for (;;) {
        auto state = child.value().try_wait();
        if (!state) return Error{state.error()};
        if (state.value()) break;
        if (cancel_requested()) {
            (void)child.value().kill();
            (void)child.value().wait();
            return Error{CANCELLED};
        }
        send_progress(progress, done + partial_length(target, file.size));
        std::this_thread::sleep_for(PROGRESS_INTERVAL);
    }

    auto status = child.value().wait();
    if (!status) return Error{status.error()};
    return status.value().success() && verify_model_file(target, file.size, file.sha256);
}

Result<void> install(const ModelSource& source, const fs::path& staging, const fs::path& model_dir) {
    std::error_code ec;
    struct stat meta {};
    if (::stat(model_dir.c_str(), &meta) != 0) {  // no model directory yet
        fs::rename(staging, model_dir, ec);
        if (ec) return Error{os_error_text(ec.value())};
        return {};
    }
    // Someone else installed a good copy meanwhile: keep theirs.
    if (verify_model_files(model_dir, source.files)) return {};

    fs::rename(model_dir, set_aside_dir(model_dir), ec);
    if (ec) return Error{os_error_text(ec.value())};
    fs::rename(staging, model_dir, ec);
    if (ec) return Error{os_error_text(ec.value())};
    return {};
}

}  // namespace

void send_progress(OutputChannel& channel, std::uint64_t value) { (void)channel.send(std::to_string(value)); }

fs::path staging_dir(const fs::path& model_dir) { return with_pid_extension(model_dir, "part-"); }
fs::path set_aside_dir(const fs::path& model_dir) { return with_pid_extension(model_dir, "invalid-"); }

namespace detail {

std::vector<std::string> curl_arguments(const ModelFile& file, const fs::path& target, std::string_view mirror) {
    return {"-q",
            "-fsSL",
            "--proto",
            "=https",
            "--connect-timeout",
            "12",
            "--max-time",
            "300",
            "--max-filesize",
            std::to_string(file.size),
            "-o",
            target.string(),
            std::string(mirror) + "/" + std::string(file.path)};
}

Result<void> download_and_install(const ModelSource& source, const fs::path& model_dir, OutputChannel& progress) {
    if (verify_model_files(model_dir, source.files)) return {};

    const fs::path staging = staging_dir(model_dir);
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return Error{os_error_text(ec.value())};

    std::uint64_t done = 0;
    for (const auto& file : source.files) {
        const fs::path target = staging / local_name(file);
        bool fetched = false;
        for (const auto& mirror : source.mirrors) {
            auto ok = attempt(source, file, mirror, target, done, progress);
            if (!ok) return Error{ok.error()};
            if ((fetched = ok.value())) break;
            // The failed or partial file stays; the next attempt overwrites it.
        }
        if (!fetched) return Error{"Could not download or verify " + std::string(file.path)};
        done += file.size;
        send_progress(progress, done);
    }

    if (cancel_requested()) return Error{CANCELLED};
    return install(source, staging, model_dir);
}

Result<void> download_blocking(const ModelSource& source, fs::path model_dir,
                               std::shared_ptr<OutputChannel> progress) {
    // Removed on every way out, a throwing channel included; a failure to
    // remove it is ignored.
    struct StagingCleanup {
        fs::path dir;
        ~StagingCleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{staging_dir(model_dir)};
    return download_and_install(source, model_dir, *progress);
}

}  // namespace detail

Result<void> download_and_install(const fs::path& model_dir, OutputChannel& progress) {
    return detail::download_and_install(PRODUCTION_SOURCE, model_dir, progress);
}

Result<void> download_blocking(fs::path model_dir, std::shared_ptr<OutputChannel> progress) {
    return detail::download_blocking(PRODUCTION_SOURCE, std::move(model_dir), std::move(progress));
}

}  // namespace sonaline::models
