#include "models/download.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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

std::uint64_t partial_length(const fs::path& target) {
    std::error_code ec;
    const auto n = fs::file_size(target, ec);
    return ec ? 0 : n;  // 0 until curl has created it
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
    // A failed attempt's file goes first: its length must not count against
    // the next attempt before curl has truncated it.
    std::error_code ec;
    fs::remove(target, ec);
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
        // curl's size limit cannot stop a body sent without a length
        // (chunked, or ended by closing): such a file past its size is a
        // failed attempt at once, before it fills the disk.
        const std::uint64_t length = partial_length(target);
        if (length > file.size) {
            (void)child.value().kill();
            (void)child.value().wait();
            return false;
        }
        send_progress(progress, done + length);
        std::this_thread::sleep_for(PROGRESS_INTERVAL);
    }

    auto status = child.value().wait();
    if (!status) return Error{status.error()};
    return status.value().success() && verify_model_file(target, file.size, file.sha256);
}

// The process id in a staging name of this model directory, or 0 when the
// name is not "<model dir name>.part-<decimal pid>".
pid_t staging_owner(const fs::path& model_dir, const std::string& name) {
    const std::string prefix = model_dir.filename().string() + ".part-";
    if (!name.starts_with(prefix)) return 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    if (first == last || *first == '0') return 0;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(first, last, pid);
    if (error != std::errc() || end != last || pid <= 0) return 0;
    return pid;
}

// A download that was under way when its process ended leaves its staging
// directory behind; nothing else would ever remove it. Only a pid that names
// no process at all counts as gone: one of another user (EPERM) may be running.
void remove_stale_staging(const fs::path& model_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(model_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t owner = staging_owner(model_dir, it->path().filename().string());
        if (owner == 0 || owner == ::getpid()) continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

// Earlier set-aside copies are kept, so the copy goes to the first free
// name: the pid's, then the pid's with a counter. The rename never replaces
// an existing entry, so two repairs cannot meet at one name.
Result<void> set_aside(const fs::path& model_dir) {
    constexpr unsigned ATTEMPTS = 10'000;
    for (unsigned n = 0; n < ATTEMPTS; ++n) {
        const fs::path aside = set_aside_dir(model_dir, n);
        if (::renameat2(AT_FDCWD, model_dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return {};
        if (errno == EINVAL) {  // a file system without the flag: look first
            struct stat meta {};
            if (::lstat(aside.c_str(), &meta) == 0) continue;
            if (::rename(model_dir.c_str(), aside.c_str()) == 0) return {};
        }
        if (errno != EEXIST) return Error{os_error_text(errno)};
    }
    return Error{os_error_text(EEXIST)};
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

    if (auto moved = set_aside(model_dir); !moved) return moved;
    fs::rename(staging, model_dir, ec);
    if (ec) return Error{os_error_text(ec.value())};
    return {};
}

}  // namespace

void send_progress(OutputChannel& channel, std::uint64_t value) { (void)channel.send(std::to_string(value)); }

fs::path staging_dir(const fs::path& model_dir) { return with_pid_extension(model_dir, "part-"); }
fs::path set_aside_dir(const fs::path& model_dir, unsigned counter) {
    fs::path p = with_pid_extension(model_dir, "invalid-");
    if (counter > 0) p += "-" + std::to_string(counter);
    return p;
}

// Whatever stands at the staging name (a file, a link, a stale directory) is
// removed, never followed, and the directory is made fresh, so every byte of
// the download lands in a directory this download created.
Result<void> make_fresh_dir(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);  // removes a link itself, not what it points to
    if (ec) return Error{os_error_text(ec.value())};
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return Error{os_error_text(ec.value())};
    if (::mkdir(dir.c_str(), 0777) != 0) return Error{os_error_text(errno)};
    return {};
}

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
    remove_stale_staging(model_dir);
    if (verify_model_files(model_dir, source.files)) return {};

    const fs::path staging = staging_dir(model_dir);
    if (auto made = make_fresh_dir(staging); !made) return made;

    std::uint64_t done = 0;
    for (const auto& file : source.files) {
        const fs::path target = staging / local_name(file);
        bool fetched = false;
        for (const auto& mirror : source.mirrors) {
            auto ok = attempt(source, file, mirror, target, done, progress);
            if (!ok) return Error{ok.error()};
            if ((fetched = ok.value())) break;
            // The next attempt starts the file afresh.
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
