// Fetching the model's files from the mirrors with curl, checking each, and
// installing the set by directory renames so that no reader ever sees a
// half-written model directory under its final name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalogue.h"
#include "output_channel.h"
#include "result.h"

namespace sonaline::models {

// True from a download's claim until its blocking task has ended: one at a time.
extern std::atomic<bool> DOWNLOADING;
// Set by cancel_download and the window-destroyed hook, cleared by each
// download right after its claim, read by the download loop.
extern std::atomic<bool> CANCEL_DOWNLOAD;

inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{150};

// Sends the cumulative byte count as a bare JSON number; a failed send is ignored.
void send_progress(OutputChannel& channel, std::uint64_t value);

// Beside the model directory, named after it and this process's id.
std::filesystem::path staging_dir(const std::filesystem::path& model_dir);
// The set-aside copy's name: the pid's for counter 0, then "-{counter}" after
// it for the further copies of one process (or of a reused pid).
std::filesystem::path set_aside_dir(const std::filesystem::path& model_dir, unsigned counter = 0);

// Removes any entry at `dir` (without following a link) and creates the
// directory anew, with any missing parents.
Result<void> make_fresh_dir(const std::filesystem::path& dir);

// All the network and file work of a download into the given model directory.
Result<void> download_and_install(const std::filesystem::path& model_dir, OutputChannel& progress);

// download_and_install, then the staging directory is removed whatever happened.
Result<void> download_blocking(std::filesystem::path model_dir, std::shared_ptr<OutputChannel> progress);

namespace detail {

// The same work against another catalogue and other mirrors (the tests'
// local ones); production only ever passes PRODUCTION_SOURCE.
Result<void> download_and_install(const ModelSource& source, const std::filesystem::path& model_dir,
                                  OutputChannel& progress);
Result<void> download_blocking(const ModelSource& source, std::filesystem::path model_dir,
                               std::shared_ptr<OutputChannel> progress);

// curl's fixed argument list for one file from one mirror.
std::vector<std::string> curl_arguments(const ModelFile& file, const std::filesystem::path& target,
                                        std::string_view mirror);

}  // namespace detail

}  // namespace sonaline::models
