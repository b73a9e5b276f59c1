// The bodies of the page's model commands. The command layer calls each from
// a task on the async runtime (any thread would do: they return at once). The
// blocking work goes to the runtime's blocking pool, and the call is answered
// later through its responder, from an executor thread. `app` is used only
// during the call itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "app_handle.h"
#include "async/responder.h"
#include "async/runtime.h"
#include "models/catalogue.h"
#include "output_channel.h"

namespace sonaline::models {

// Resolves with true or false: whether the downloaded model is complete and
// intact. Rejects with the shell's text when the model directory is unknown.
void installed(async::Runtime& runtime, const AppHandle& app, async::Responder reply);

// What installed hands to the blocking pool.
bool check_installed_blocking(std::filesystem::path model_dir);

// Downloads, verifies and installs the model, one download at a time,
// reporting cumulative bytes on `progress`. Resolves with null once the model
// directory holds a verified model; rejects with the error text otherwise.
void download(async::Runtime& runtime, const AppHandle& app, std::shared_ptr<OutputChannel> progress,
              async::Responder reply);

// Asks a running download to stop; returns at once.
void cancel_download();

// For the end of the process: waits at most `bound` for a running download
// (cancelled by the window's end) to end, its curl child reaped and its
// staging directory removed. True when no download runs any more.
bool wait_download_ended(std::chrono::milliseconds bound);

namespace detail {

// The same bodies against another catalogue and mirrors (the tests' own).
void installed(async::Runtime& runtime, const AppHandle& app, const ModelSource& source, async::Responder reply);
void download(async::Runtime& runtime, const AppHandle& app, const ModelSource& source,
              std::shared_ptr<OutputChannel> progress, async::Responder reply);

}  // namespace detail

}  // namespace sonaline::models
