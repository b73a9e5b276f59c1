// Real-time factor of one 7 s job (the longest a segmenter queues) on the
// fixture speech models with WHISPER_THREADS threads. The fixtures are tiny,
// so the figures are a baseline for the code around whisper.cpp, not for a
// real model: run it again with a real "ggml-small.bin" directory as argument.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <whisper.h>

#include "whisper_recognizer.h"

namespace {

constexpr int SAMPLE_RATE = 16000;
constexpr std::size_t JOB_SAMPLES = 7 * SAMPLE_RATE;
constexpr int RUNS = 5;

int bench(const std::string& label, const std::filesystem::path& models_dir) {
    using clock = std::chrono::steady_clock;
    const auto load_start = clock::now();
    sonaline::Result<sonaline::SpeechModel> model = sonaline::load_whisper(models_dir);
    if (!model) {
        std::fprintf(stderr, "%s: %s\n", label.c_str(), model.error().c_str());
        return 1;
    }
    const double load_s = std::chrono::duration<double>(clock::now() - load_start).count();
    sonaline::WhisperRecognizer recognizer(std::move(model).value());

    std::mt19937 random(1);
    std::normal_distribution<float> voice(0.0f, 0.1f);
    std::vector<float> job(JOB_SAMPLES);
    for (float& s : job) s = voice(random);

    double best = 1e9, total = 0;
    for (int run = 0; run < RUNS; ++run) {
        const auto start = clock::now();
        sonaline::Result<std::string> text = recognizer.transcribe(job, sonaline::Language::en);
        const double s = std::chrono::duration<double>(clock::now() - start).count();
        if (!text) {
            std::fprintf(stderr, "%s: %s\n", label.c_str(), text.error().c_str());
            return 1;
        }
        best = std::min(best, s);
        total += s;
    }
    const double audio_s = double(JOB_SAMPLES) / SAMPLE_RATE;
    std::printf("%-10s load %.3f s | 7 s job, %d threads: best %.3f s, mean %.3f s | real-time factor %.4f (best), %.4f (mean)"
                " | whisper.cpp %s, %s\n",
                label.c_str(), load_s, sonaline::WHISPER_THREADS, best, total / RUNS, best / audio_s,
                total / RUNS / audio_s, WHISPER_OPTIMISATION, WHISPER_INSTRUCTIONS);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // What the build's ggml was compiled to use, as whisper.cpp reports it.
    std::printf("whisper.cpp built %s, instruction set %s: %s\n", WHISPER_OPTIMISATION, WHISPER_INSTRUCTIONS,
                whisper_print_system_info());
    if (argc > 1) return bench("given", argv[1]);
    const std::filesystem::path fixtures(SPEECH_FIXTURES_DIR);
    int status = bench("scripted", fixtures / "scripted");
    status |= bench("random", fixtures / "random");
    return status;
}
