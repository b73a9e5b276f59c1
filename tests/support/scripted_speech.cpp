#include "scripted_speech.h"

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using namespace sonaline;

namespace fake {

class ScriptedRecognizer : public SpeechRecognizer {
public:
    ScriptedRecognizer(ScriptedSpeech& owner, std::unique_ptr<SpeechRecognizer> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    ~ScriptedRecognizer() override {
        std::lock_guard lock(owner_.mutex_);
        --owner_.running_;
        ++owner_.ended_;
        owner_.changed_.notify_all();
    }
    Result<std::string> transcribe(const std::vector<float>& samples, Language spoken) override {
        std::unique_lock lock(owner_.mutex_);
        // Recorded before the gate, so wait_heard can return while the job is still held there.
        owner_.heard_.push_back({samples.size(), spoken});
        owner_.changed_.notify_all();
        owner_.changed_.wait(lock, [&] { return owner_.gate_open_; });
        if (owner_.transcribe_error_) return Error{*owner_.transcribe_error_};
        if (inner_) {
            // Release the mutex for the wrapped recogniser's run, or setters, waiters and record
            // readers would block until it finished.
            lock.unlock();
            return inner_->transcribe(samples, spoken);
        }
        // Runs with the mutex held, so the text function must not call back into the owner.
        // Without one, 640 samples give "heard 640".
        if (owner_.text_) return owner_.text_(samples);
        return "heard " + std::to_string(samples.size());
    }

private:
    ScriptedSpeech& owner_;
    std::unique_ptr<SpeechRecognizer> inner_;
};

class ScriptedTranslator : public TextTranslator {
public:
    ScriptedTranslator(ScriptedSpeech& owner, std::filesystem::path dir) : owner_(owner), dir_(std::move(dir)) {}
    ~ScriptedTranslator() override { owner_.record("release " + dir_.string()); }
    Result<std::string> translate(std::string_view text) override {
        return "<" + dir_.filename().string() + ":" + std::string(text) + ">";
    }

private:
    ScriptedSpeech& owner_;
    std::filesystem::path dir_;
};

// Tells its owner when the worker thread that loaded a recogniser has
// returned: thread-local objects go after the thread's function has ended.
struct ThreadExitNote {
    ScriptedSpeech* owner = nullptr;
    std::uint64_t generation = 0;
    ~ThreadExitNote() {
        if (owner) owner->note_thread_exit(generation);
    }
};
thread_local ThreadExitNote thread_exit_note;

ScriptedSpeech& ScriptedSpeech::instance() {
    static ScriptedSpeech speech;
    return speech;
}

void ScriptedSpeech::install_around(WorkerParts inner) {
    install();
    {
        std::lock_guard lock(mutex_);
        inner_ = std::move(inner);
    }
    // Register again: install registered parts made while inner_ was empty, and parts() picks its
    // loaders by inner_.
    set_worker_parts(parts());
    idle_holders_ = alive_.use_count();
}

void ScriptedSpeech::install() {
    {
        std::lock_guard lock(mutex_);
        inner_.reset();
        gate_open_ = load_gate_open_ = true;
        text_ = nullptr;
        load_error_.reset();
        transcribe_error_.reset();
        model_valid_ = true;
        launched_ = loads_ = running_ = ended_ = threads_exited_ = 0;
        ++generation_;
        heard_.clear();
        recognizer_dirs_.clear();
        translator_events_.clear();
    }
    set_worker_parts(parts());
    // Measure the baseline after registering, as the registered parts hold alive_ too. No worker
    // may be running here: its share would be counted in, and wait_all_ended, which tests for
    // equality, would fail once it left.
    idle_holders_ = alive_.use_count();
}

void ScriptedSpeech::record(const std::string& event) {
    std::lock_guard lock(mutex_);
    translator_events_.push_back(event);
}

WorkerParts ScriptedSpeech::parts() {
    WorkerParts parts;
    parts.load_recognizer = [this, alive = alive_](const std::filesystem::path& dir) -> Result<std::unique_ptr<SpeechRecognizer>> {
        std::unique_lock lock(mutex_);
        // Only worker threads load recognisers.
        thread_exit_note.owner = this;
        thread_exit_note.generation = generation_;
        changed_.wait(lock, [&] { return load_gate_open_; });
        ++loads_;
        recognizer_dirs_.push_back(dir);
        changed_.notify_all();
        if (load_error_) return Error{*load_error_};
        std::unique_ptr<SpeechRecognizer> inner;
        if (inner_) {
            auto loaded = inner_->load_recognizer(dir);
            if (!loaded) return Error{loaded.error()};
            inner = std::move(loaded).value();
        }
        ++running_;
        changed_.notify_all();
        return std::unique_ptr<SpeechRecognizer>(std::make_unique<ScriptedRecognizer>(*this, std::move(inner)));
    };
    if (inner_) {
        parts.load_translator = inner_->load_translator;
        parts.verify_model_files = inner_->verify_model_files;
        return parts;
    }
    parts.load_translator = [this](const std::filesystem::path& runtime,
                                   const std::filesystem::path& model) -> Result<std::unique_ptr<TextTranslator>> {
        record("load " + model.string() + " runtime " + runtime.string());
        return std::unique_ptr<TextTranslator>(std::make_unique<ScriptedTranslator>(*this, model));
    };
    parts.verify_model_files = [this](const std::filesystem::path& dir) {
        record("verify " + dir.string());
        std::lock_guard lock(mutex_);
        return model_valid_;
    };
    return parts;
}

void ScriptedSpeech::set_gate(bool open) {
    std::lock_guard lock(mutex_);
    gate_open_ = open;
    changed_.notify_all();
}

void ScriptedSpeech::set_load_gate(bool open) {
    std::lock_guard lock(mutex_);
    load_gate_open_ = open;
    changed_.notify_all();
}

void ScriptedSpeech::set_text(std::function<std::string(const std::vector<float>&)> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

void ScriptedSpeech::fail_load(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    load_error_ = std::move(error);
}

void ScriptedSpeech::fail_transcribe(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    transcribe_error_ = std::move(error);
}

void ScriptedSpeech::set_model_valid(bool valid) {
    std::lock_guard lock(mutex_);
    model_valid_ = valid;
}

void ScriptedSpeech::note_launch() {
    std::lock_guard lock(mutex_);
    ++launched_;
}

bool ScriptedSpeech::wait_all_ended() {
    // Polled: the parts' copies go without a notification.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (loads_ >= launched_ && running_ == 0 && alive_.use_count() == idle_holders_) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

void ScriptedSpeech::note_thread_exit(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    // A thread stamped 3 that exits after the next install, now at 4, is not counted.
    if (generation == generation_) ++threads_exited_;
    changed_.notify_all();
}

bool ScriptedSpeech::wait_threads_exited(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return threads_exited_ >= n; });
}

bool ScriptedSpeech::wait_heard(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return heard_.size() >= n; });
}

bool ScriptedSpeech::wait_counts(int running, int ended) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return running_ >= running && ended_ >= ended; });
}

std::vector<HeardJob> ScriptedSpeech::heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
}

int ScriptedSpeech::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

int ScriptedSpeech::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::vector<std::filesystem::path> ScriptedSpeech::recognizer_dirs() const {
    std::lock_guard lock(mutex_);
    // Holds the directory of a failed load too, as it is noted before the error is returned.
    return recognizer_dirs_;
}

std::vector<std::string> ScriptedSpeech::translator_events() const {
    std::lock_guard lock(mutex_);
    return translator_events_;
}

}  // namespace fake
