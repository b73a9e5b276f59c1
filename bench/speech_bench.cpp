// Real-time factor of one 7 s job (the longest a segmenter queues) with
// WHISPER_THREADS threads, on every backend this build has, side by side in
// one run: the Vulkan backend on the GPU the program would choose (when there
// is one), the CPU backend with ggml's BLAS backend (OpenBLAS), the CPU
// backend alone, and the CPU with BLAS once more to show the drift of the
// run. Each line gives the backend, the device and the process's peak RSS
// while that model was loaded.
// Usage: speech_bench [models directory]. Without one it uses the fixtures,
// which are tiny: the figures then cover the code around whisper.cpp only.
// For a real job's cost, `cmake --build build --target speech_standin_model`
// makes a model of the small model's dimensions with random weights in
// build/fixtures/speech/standin-small.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml-blas.h>
#include <whisper.h>

#include "speech_device.h"
#include "whisper_recognizer.h"

extern "C" int openblas_get_num_threads(void);

namespace {

constexpr int SAMPLE_RATE = 16000;
constexpr std::size_t JOB_SAMPLES = 7 * SAMPLE_RATE;
constexpr int RUNS = 5;

// The peak RSS counts from here on (Linux: "5" resets VmHWM to the current RSS).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

long peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
}

int bench(const std::string& label, const std::filesystem::path& models_dir) {
    using clock = std::chrono::steady_clock;
    reset_peak_rss();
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
    std::printf("%-9s on %-40s | load %.3f s | 7 s job, %d threads (OpenBLAS %d): best %.3f s, mean %.3f s"
                " | real-time factor %.4f (best), %.4f (mean) | peak RSS %ld MiB\n",
                label.c_str(), recognizer.device().c_str(), load_s, sonaline::WHISPER_THREADS,
                openblas_get_num_threads(), best, total / RUNS, best / audio_s, total / RUNS / audio_s,
                peak_rss_mib());
    std::fflush(stdout);
    return 0;
}

// Takes a backend out of ggml's registry so that the next load does without
// it; a model loaded before keeps what it has.
void unload(const char* name) {
    if (ggml_backend_reg_t reg = ggml_backend_reg_by_name(name)) ggml_backend_unload(reg);
}

int bench_all(const std::string& label, const std::filesystem::path& models_dir) {
    int status = 0;
    std::printf("%s: %s\n", label.c_str(), models_dir.c_str());
    const std::optional<sonaline::ComputeDevice> gpu = sonaline::choose_speech_gpu(sonaline::ggml_compute_devices());
    if (gpu) {
        status |= bench("Vulkan", models_dir);
        unload("Vulkan");
    } else {
        std::printf("Vulkan    no GPU here: the CPU backend runs\n");
    }
    status |= bench("CPU+BLAS", models_dir);
    unload("BLAS");
    status |= bench("CPU", models_dir);
    ggml_backend_register(ggml_backend_blas_reg());
    status |= bench("CPU+BLAS", models_dir);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // What the build's ggml was compiled to use, as whisper.cpp reports it.
    std::printf("whisper.cpp built %s, instruction set %s: %s\n", WHISPER_OPTIMISATION, WHISPER_INSTRUCTIONS,
                whisper_print_system_info());
    if (argc > 1) return bench_all("given", argv[1]);
    const std::filesystem::path fixtures(SPEECH_FIXTURES_DIR);
    return bench_all("random fixture", fixtures / "random");
}
