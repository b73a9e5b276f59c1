// Prints the cost of one 20 ms frame in on_samples, with a worker whose
// recogniser takes no time, and the latency the user waits for: audio
// delivered at real time (a 20 ms frame every 20 ms), from the end of an
// utterance's speech to its final row event and to its translated event,
// through the segmenter, the real worker, whisper.cpp and the translator.
// Usage: pipeline_bench [resource models directory]; without one it uses the
// fixture models.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_app.h"
#include "segmenter.h"
#include "fake_capture.h"
#include "fixture_models_dir.h"
#include "session_commands.h"
#include "process_exit.h"
#include "worker_parts.h"
#include "worker_threads.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Notes when each message arrives.
class TimedChannel : public sonaline::OutputChannel {
public:
    bool send(std::string_view json) override {
        std::lock_guard lock(mutex_);
        if (json.find("\"final\":true") != std::string_view::npos) {
            (json.find("\"translation\":null") != std::string_view::npos ? finals_ : translated_).push_back(Clock::now());
        }
        changed_.notify_all();
        return true;
    }
    bool wait(std::size_t finals, std::size_t translated) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return finals_.size() >= finals && translated_.size() >= translated; });
    }
    std::vector<Clock::time_point> finals_, translated_;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double max_ms(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

class InstantRecognizer : public sonaline::SpeechRecognizer {
public:
    sonaline::Result<std::string> transcribe(const std::vector<float>&, sonaline::Language) override {
        return std::string("x");
    }
};

class NoChannel : public sonaline::OutputChannel {
public:
    bool send(std::string_view) override { return true; }
};

// on_samples called from this thread, one frame per call, as a capture task
// calls it, while the worker takes the jobs at once: 7 s of speech (five
// partial jobs and a final one), 0.5 s of silence, again and again.
void on_samples_cost(const fake::FakeApp& app) {
    sonaline::WorkerParts parts;
    parts.load_recognizer = [](const fs::path&) -> sonaline::Result<std::unique_ptr<sonaline::SpeechRecognizer>> {
        return std::unique_ptr<sonaline::SpeechRecognizer>(std::make_unique<InstantRecognizer>());
    };
    parts.load_translator = [](const fs::path&, const fs::path&) -> sonaline::Result<std::unique_ptr<sonaline::TextTranslator>> {
        return sonaline::Error{"none"};
    };
    parts.verify_model_files = [](const fs::path&) { return false; };
    sonaline::set_worker_parts(parts);
    if (!sonaline::start(app, false, 9, sonaline::Languages{}, std::make_shared<NoChannel>())) return;
    (void)sonaline::source(9, 0, 1, std::string("system"));

    constexpr int ROUNDS = 40, SPEECH_FRAMES = 350, SILENCE_FRAMES = 25;
    std::vector<float> speech(sonaline::FRAME_SAMPLES), silence(sonaline::FRAME_SAMPLES, 0.0f);
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = (i % 2 ? 0.2f : -0.2f);
    std::vector<double> costs;
    costs.reserve(ROUNDS * (SPEECH_FRAMES + SILENCE_FRAMES));
    for (int round = 0; round < ROUNDS; ++round) {
        for (int f = 0; f < SPEECH_FRAMES + SILENCE_FRAMES; ++f) {
            const float* frame = f < SPEECH_FRAMES ? speech.data() : silence.data();
            const auto start = Clock::now();
            on_samples(1, 0, frame, static_cast<std::int32_t>(sonaline::FRAME_SAMPLES));
            costs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    sonaline::stop();
    (void)sonaline::wait_workers_ended(std::chrono::seconds(10));
    double total = 0;
    for (double c : costs) total += c;
    std::sort(costs.begin(), costs.end());
    std::printf("on_samples per 20 ms frame:     mean %.2f us, p99 %.2f us, max %.2f us over %zu frames\n",
                total / costs.size(), costs[costs.size() * 99 / 100], costs.back(), costs.size());
}

}  // namespace

int main(int argc, char** argv) {
    fs::path models;
    const fs::path root = fs::temp_directory_path() / ("sonaline-pipeline-bench-" + std::to_string(::getpid()));
    if (argc > 1) {
        models = argv[1];
    } else {
        models = root / "Resources" / "models";
        fake::link_fixture_models(models);
    }
    fake::FakeApp app;
    app.resources = models.parent_path();
    app.data = root / "data";
    on_samples_cost(app);
    sonaline::set_worker_parts(sonaline::real_worker_parts());

    auto channel = std::make_shared<TimedChannel>();
    if (!sonaline::start(app, false, 1, sonaline::Languages{sonaline::Language::en, sonaline::Language::zh}, channel)) {
        std::fprintf(stderr, "start failed\n");
        return 1;
    }
    (void)sonaline::source(1, 1, 1, std::string("mic"));
    auto& capture = fake::FakeCapture::instance();
    const int mic = capture.latest(1)->id;

    constexpr int ROUNDS = 7;
    // 2 s of speech-level audio, then the 0.5 s of silence that ends the
    // utterance, as a capture delivers them: one 20 ms frame every 20 ms, so
    // the partial jobs run while the speech goes on.
    std::vector<float> speech(320, 0.2f), silence(320, 0.0f);
    std::vector<double> to_final, to_translated;
    for (int round = 0; round < ROUNDS; ++round) {
        auto next = Clock::now();
        auto deliver = [&](const std::vector<float>& frame) {
            std::this_thread::sleep_until(next);
            capture.deliver(mic, frame);
            next += std::chrono::milliseconds(20);
        };
        for (int i = 0; i < 100; ++i) deliver(speech);
        const auto end_of_speech = next;  // when the last speech frame's 20 ms are over
        for (int i = 0; i < 25; ++i) deliver(silence);  // the 25th: the final job is queued
        if (!channel->wait(round + 1, round + 1)) {
            std::fprintf(stderr, "no final row within 60 s\n");
            return sonaline::end_process(1);
        }
        using ms = std::chrono::duration<double, std::milli>;
        to_final.push_back(ms(channel->finals_.at(round) - end_of_speech).count());
        to_translated.push_back(ms(channel->translated_.at(round) - end_of_speech).count());
    }
    sonaline::stop();
    std::printf("models: %s\n", models.c_str());
    std::printf("paced at real time, %d utterances of 2 s speech and 0.5 s silence\n", ROUNDS);
    std::printf("end of speech to final row:      median %.1f ms, max %.1f ms\n", median_ms(to_final),
                max_ms(to_final));
    std::printf("end of speech to translated row: median %.1f ms, max %.1f ms\n", median_ms(to_translated),
                max_ms(to_translated));
    (void)sonaline::wait_workers_ended(std::chrono::seconds(10));
    capture.reset();
    fs::remove_all(root);
    return 0;
}
