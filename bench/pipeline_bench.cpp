// Prints the end-to-end latency of the caption pipeline: from the last audio
// chunk of an utterance to its final row event and to its translated event,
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
#include "fake_capture.h"
#include "fixture_models_dir.h"
#include "session_commands.h"
#include "worker_parts.h"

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
    sonaline::set_worker_parts(sonaline::real_worker_parts());
    fake::FakeApp app;
    app.resources = models.parent_path();
    app.data = root / "data";

    auto channel = std::make_shared<TimedChannel>();
    if (!sonaline::start(app, false, 1, sonaline::Languages{sonaline::Language::en, sonaline::Language::zh}, channel)) {
        std::fprintf(stderr, "start failed\n");
        return 1;
    }
    (void)sonaline::source(1, 1, 1, std::string("mic"));
    auto& capture = fake::FakeCapture::instance();

    constexpr int ROUNDS = 7;
    // 2 s of speech-level audio, then the 0.5 s of silence that ends the utterance.
    std::vector<float> speech(320, 0.2f), silence(320, 0.0f);
    std::vector<double> to_final, to_translated;
    for (int round = 0; round < ROUNDS; ++round) {
        for (int i = 0; i < 100; ++i) capture.deliver(0, speech);
        for (int i = 0; i < 24; ++i) capture.deliver(0, silence);
        capture.deliver(0, silence);  // the 25th silent frame: the final job is queued
        const auto last_chunk = Clock::now();
        if (!channel->wait(round + 1, round + 1)) {
            std::fprintf(stderr, "no final row within 60 s\n");
            return 1;
        }
        using ms = std::chrono::duration<double, std::milli>;
        to_final.push_back(ms(channel->finals_.at(round) - last_chunk).count());
        to_translated.push_back(ms(channel->translated_.at(round) - last_chunk).count());
    }
    sonaline::stop();
    std::printf("models: %s\n", models.c_str());
    std::printf("last chunk to final row:        median %.1f ms over %d utterances of 2.5 s\n", median_ms(to_final),
                ROUNDS);
    std::printf("last chunk to translated row:   median %.1f ms\n", median_ms(to_translated));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the worker see the stop
    capture.reset();
    fs::remove_all(root);
    return 0;
}
