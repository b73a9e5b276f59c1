// CPU time of the capture path per second of captured audio, for each step:
// the downmix, the conversion to 16 kHz, the whole computer-audio buffer
// handling, and the microphone's voice processing. Prints percent of one core.
// Run on a PulseAudio server (tests/harness/with-pulse -- build/bench/capture_bench)
// it also prints the wall time of list_inputs and of a computer-audio start
// with 80 devices on the server.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "capture.h"
#include "converter.h"
#include "log.h"
#include "scripted_system.h"
#include "system_capture.h"
#include "voice_processor.h"

using namespace capture;

namespace {

constexpr double SECONDS = 60;  // of audio per measurement
constexpr double RATE = 48000;
constexpr std::uint32_t FRAMES = 480;  // 10 ms buffers, as the server delivers them

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::vector<float> signal(std::uint32_t channels) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> out(std::size_t(RATE * SECONDS) * channels);
    for (std::size_t f = 0; f < out.size() / channels; ++f)
        for (std::uint32_t c = 0; c < channels; ++c)
            out[f * channels + c] = 0.3f * float(std::sin(2 * std::numbers::pi * 220.0 * double(f) / RATE)) + noise(random);
    return out;
}

// Runs `step` over every 10 ms buffer of the signal; CPU seconds per audio second.
double measure(const std::vector<float>& audio, std::uint32_t channels,
               const std::function<void(const float*, std::uint32_t)>& step) {
    const std::size_t frames = audio.size() / channels;
    const double begin = thread_cpu_seconds();
    for (std::size_t f = 0; f + FRAMES <= frames; f += FRAMES) step(audio.data() + f * channels, FRAMES);
    return (thread_cpu_seconds() - begin) / SECONDS;
}

void report(const char* what, double cpu_per_second) {
    std::printf("%-44s %8.3f %% of one core\n", what, cpu_per_second * 100);
}

class NoLog : public LogSink {
    void write(const LogLine&) override {}
};

// Median wall time of `step`, in milliseconds.
double median_ms(int runs, const std::function<void()>& step) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        step();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::size_t device_count() {
    std::vector<ObjectID> ids;
    return audio_system()->read_ids(SYSTEM_OBJECT, Property::devices, ids) == OK ? ids.size() : 0;
}

// Grows the server to 80 devices (null sinks, each with its monitor, and a
// null source), measures, and unloads what it loaded.
int device_reads() {
    constexpr std::size_t DEVICES = 80;
    std::size_t have = device_count();
    if (have == 0) {
        std::fprintf(stderr, "no devices on the PulseAudio server\n");
        return 1;
    }
    std::vector<std::string> modules;
    auto load = [&](const std::string& args) {
        std::string id;
        if (FILE* pipe = ::popen(("pactl load-module " + args).c_str(), "r")) {
            char line[64] = {};
            if (std::fgets(line, sizeof line, pipe)) id = line;
            ::pclose(pipe);
        }
        if (!id.empty()) modules.push_back(id.substr(0, id.find('\n')));
    };
    for (int n = 0; have + 2 <= DEVICES; have += 2, ++n)
        load("module-null-sink sink_name=bench_sink_" + std::to_string(n));
    if (have < DEVICES) load("module-null-source source_name=bench_source");
    const std::size_t count = device_count();
    {
        const double list = median_ms(7, [] { std::free(list_inputs()); });
        std::printf("%-44s %8.1f ms (%zu devices)\n", "list_inputs", list, count);
        const double start = median_ms(5, [] {
            auto capture = SystemCapture::create(audio_system());
            if (capture->start()) std::fprintf(stderr, "the computer-audio capture did not start\n");
            capture->stop();
        });
        std::printf("%-44s %8.1f ms (%zu devices)\n", "computer-audio start and stop", start, count);
    }
    for (const auto& module : modules) std::system(("pactl unload-module " + module + " >/dev/null").c_str());
    return 0;
}

}  // namespace

int main() {
    set_log_sink(std::make_shared<NoLog>());
    const auto stereo = signal(2);
    const auto mono = signal(1);
    std::vector<float> out(FRAMES);

    report("downmix, 48 kHz stereo", measure(stereo, 2, [&](const float* in, std::uint32_t n) {
               downmix(in, n, 2, out.data());
           }));

    auto resampler = make_soxr_converter({RATE, 1}, target_format());
    std::vector<float> converted(*output_capacity(16000, RATE, FRAMES));
    report("conversion, 48 kHz mono to 16 kHz", measure(mono, 1, [&](const float* in, std::uint32_t n) {
               resampler->convert(AudioBuffer{in, n, {RATE, 1}}, converted.data(), std::uint32_t(converted.size()));
           }));

    // The whole buffer handling of the computer-audio lane, through a capture
    // started on the scripted system; its chunks are taken as they come.
    auto system = std::make_shared<ScriptedSystem>();
    system->add_device({10, "spk", "Speakers", 0, 1, TRANSPORT_BUILT_IN, 0});
    system->set_default_output(10);
    system->set_tap_format({RATE, 2});
    auto capture = SystemCapture::create(system);
    if (capture->start()) {
        std::fprintf(stderr, "the scripted capture did not start\n");
        return 1;
    }
    report("computer audio, 48 kHz stereo buffer to chunk", measure(stereo, 2, [&](const float* in, std::uint32_t n) {
               system->push_io(AudioBuffer{in, n, {RATE, 2}});
               while (capture->events().buffered() > 0) capture->events().next(std::stop_token{});
           }));
    capture->stop();

    std::string error;
    auto voice = VoiceProcessor::create(error);
    if (!voice) {
        std::fprintf(stderr, "voice processing: %s\n", error.c_str());
        return 1;
    }
    std::vector<float> frame(VoiceProcessor::FRAME);
    report("voice processing, 48 kHz mono (with echo ref)", measure(mono, 1, [&](const float* in, std::uint32_t n) {
               voice->analyze_far_end(in);
               std::copy(in, in + n, frame.begin());
               voice->process(frame.data());
           }));
    std::printf("goals: computer audio under 1 %%, microphone with voice processing under 3 %%\n");
    if (!std::getenv("PULSE_SERVER")) {
        std::printf("device reads: not measured (run under tests/harness/with-pulse)\n");
        return 0;
    }
    return device_reads();
}
