// Scripted speech recogniser and translator for the real transcription
// worker: the worker's loop, locks and publication run for real, while what
// is "heard" and when is up to the test.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "worker_parts.h"

namespace fake {

struct HeardJob {
    std::size_t samples;
    sonaline::Language spoken;
};

class ScriptedSpeech {
public:
    static ScriptedSpeech& instance();

    // Installs the scripted parts for every new worker and forgets earlier records.
    void install();
    // Installs these parts instead, still counted and recorded like the scripted ones.
    void install_around(sonaline::WorkerParts inner);

    // While closed, a job being transcribed is held until it opens.
    void set_gate(bool open);
    // While closed, workers stay in loading their recogniser, so queued jobs stay queued.
    void set_load_gate(bool open);
    // What a job's samples are heard as (default "heard <n>").
    void set_text(std::function<std::string(const std::vector<float>&)> text);
    // Failures to script; nullopt for none.
    void fail_load(std::optional<std::string> error);
    void fail_transcribe(std::optional<std::string> error);
    void set_model_valid(bool valid);

    // A session was started: one more worker will load its recogniser.
    void note_launch();
    // Waits (bounded) until every launched worker thread has returned.
    bool wait_all_ended();
    // Waits (bounded) until at least n worker threads have returned, their
    // failure paths included.
    bool wait_threads_exited(int n);
    // Waits (bounded) until at least n jobs are being or have been transcribed.
    bool wait_heard(std::size_t n);
    // Waits (bounded) until at least `running` recognisers are loaded and
    // `ended` have been released.
    bool wait_counts(int running, int ended);

    std::vector<HeardJob> heard() const;
    int running() const;
    int ended() const;
    std::vector<std::filesystem::path> recognizer_dirs() const;
    // "load <target model dir> runtime <runtime dir>", "release <target model dir>",
    // "verify <dir>", in order.
    std::vector<std::string> translator_events() const;

    sonaline::WorkerParts parts();

private:
    friend class ScriptedRecognizer;
    friend class ScriptedTranslator;
    friend struct ThreadExitNote;
    void record(const std::string& event);
    void note_thread_exit(std::uint64_t generation);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool gate_open_ = true;
    bool load_gate_open_ = true;
    std::function<std::string(const std::vector<float>&)> text_;
    std::optional<std::string> load_error_, transcribe_error_;
    bool model_valid_ = true;
    int launched_ = 0, loads_ = 0, running_ = 0, ended_ = 0, threads_exited_ = 0;
    // Counts install()s, so a thread of an earlier test that ends late is not counted.
    std::uint64_t generation_ = 0;
    std::vector<HeardJob> heard_;
    std::vector<std::filesystem::path> recognizer_dirs_;
    std::vector<std::string> translator_events_;
    // Each worker holds a copy of the parts, and so of this, until its thread returns.
    std::shared_ptr<int> alive_ = std::make_shared<int>();
    std::optional<sonaline::WorkerParts> inner_;
    long idle_holders_ = 0;
};

}  // namespace fake
