// Prints what the program's self-test costs against the same loads done
// directly on whisper.cpp and the translator, and where the difference goes:
//  - wall time and peak resident memory of `sonaline --check-models`, of this
//    program's --direct mode (the same loads and translation without the
//    program) and of the program's start alone (--check-models with no
//    models), run in turn, medians of the runs;
//  - in this process: the speech model file check alone, load_whisper (the
//    check and whisper.cpp reading the checked handle) and whisper.cpp's own
//    file loading, in turn, medians.
// Usage: self_test_bench SPEECH_MODEL [runs]  (a ggml-small.bin, e.g. a
// stand-in of the small model's size; the translator is the en-zh fixture).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <whisper.h>

#include "self_test.h"
#include "speech_model.h"
#include "speech_model_file.h"
#include "translate_text.h"
#include "translator.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void quiet(ggml_log_level, const char*, void*) {}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The loads --check-models makes, with the program's context parameters but
// without the program around them or its file check.
int direct(const fs::path& models) {
    whisper_log_set(quiet, nullptr);
    const std::string speech = (models / sonaline::SPEECH_MODEL_FILE).string();
    sonaline::SpeechModel::Context context(
        whisper_init_from_file_with_params_no_state(speech.c_str(), sonaline::speech_context_params()));
    if (!context) return 1;
    sonaline::SpeechModel::State state(whisper_init_state(context.get()));
    if (!state) return 1;
    auto translator = sonaline::translate::load_translator(models, models);
    if (!translator) return 1;
    auto text = sonaline::translate::translate_text(translator.value(), sonaline::SELF_TEST_SENTENCE);
    if (!text) return 1;
    std::printf("%s\n", text.value().c_str());
    return 0;
}

struct Run {
    double seconds;
    double peak_mib;
};

// Runs the command with its output discarded; exits unless it ends with the given status.
Run measure(const std::vector<std::string>& command, int expected_status = 0) {
    std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) ::_exit(126);
        std::vector<char*> argv;
        for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != expected_status) {
        std::fprintf(stderr, "%s %s did not end with status %d\n", command[0].c_str(),
                     command.size() > 1 ? command[1].c_str() : "", expected_status);
        std::exit(1);
    }
    return Run{seconds_since(start), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

struct Series {
    std::vector<double> seconds, mib;
    void add(const Run& r) {
        seconds.push_back(r.seconds);
        mib.push_back(r.peak_mib);
    }
    void print(const char* what) const {
        std::printf("%-36s %.2f s, %4.0f MiB peak\n", what, median(seconds), median(mib));
    }
};

void in_process(const fs::path& models, int runs) {
    whisper_log_set(quiet, nullptr);
    const fs::path path = models / sonaline::SPEECH_MODEL_FILE;
    std::vector<double> check, load, plain;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        {
            auto file = sonaline::open_model_file(path);
            if (!file || !sonaline::check_speech_model_file(file.value().get())) std::exit(1);
        }
        check.push_back(seconds_since(start));

        start = Clock::now();
        if (!sonaline::load_whisper(models)) std::exit(1);
        load.push_back(seconds_since(start));

        start = Clock::now();
        {
            sonaline::SpeechModel::Context context(
                whisper_init_from_file_with_params_no_state(path.c_str(), sonaline::speech_context_params()));
            sonaline::SpeechModel::State state(context ? whisper_init_state(context.get()) : nullptr);
            if (!state) std::exit(1);
        }
        plain.push_back(seconds_since(start));
    }
    std::printf("in one process, medians of %d in turn:\n", runs);
    std::printf("  the model file check alone          %.1f ms\n", median(check) * 1000);
    std::printf("  load_whisper (check + load + state) %.1f ms\n", median(load) * 1000);
    std::printf("  whisper.cpp from the path + state   %.1f ms\n", median(plain) * 1000);
}

void link_models(const fs::path& models, const fs::path& speech) {
    fs::create_directories(models);
    fs::create_symlink(speech, models / sonaline::SPEECH_MODEL_FILE);
    fs::create_symlink(RUNTIME_LIBRARY, models / "libonnxruntime.so");
    for (const char* file : {"tokenizer.json", "encoder_model_quantized.onnx", "decoder_model_quantized.onnx"})
        fs::create_symlink(fs::path(TRANSLATE_FIXTURES) / "en-zh-quantized" / file, models / file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--direct") return direct(argv[2]);
    if (argc < 2 || !fs::is_regular_file(argv[1])) {
        std::fprintf(stderr, "usage: self_test_bench SPEECH_MODEL [runs]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

    // The program finds its models beside its own path: private copies of the
    // layout, one with the models and one without any.
    const fs::path root = fs::temp_directory_path() / ("self-test-bench-" + std::to_string(::getpid()));
    const fs::path bare = root / "bare";
    for (const fs::path& layout : {root, bare}) {
        fs::create_directories(layout / "bin");
        fs::create_directories(layout / "Resources" / "models");
        fs::copy_file(PROGRAM, layout / "bin" / "sonaline");
    }
    const fs::path models = root / "Resources" / "models";
    link_models(models, fs::absolute(argv[1]));

    const std::string self = fs::canonical("/proc/self/exe").string();
    Series check, plain, start;
    measure({self, "--direct", models.string()});  // the model into the page cache
    for (int i = 0; i < runs; ++i) {
        check.add(measure({(root / "bin" / "sonaline").string(), "--check-models"}));
        plain.add(measure({self, "--direct", models.string()}));
        start.add(measure({(bare / "bin" / "sonaline").string(), "--check-models"}, 1));
    }
    std::printf("medians of %d runs in turn:\n", runs);
    check.print("sonaline --check-models");
    plain.print("the same loads and translation");
    start.print("sonaline --check-models, no models");
    in_process(models, runs);
    fs::remove_all(root);
    return 0;
}
