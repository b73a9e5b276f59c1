// Helpers for the tests that run against the private PulseAudio server of
// tests/harness/with-pulse: spoken test audio, server commands, and a
// recorder of what reaches on_samples.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace pulse_test {

namespace fs = std::filesystem;

// Spoken text becomes a WAV file through speak, which play sends to a sink, or as_mic_raw converts
// and write_mic feeds to the pipe microphone; read_wav and loud_span then give the length that the
// received audio is compared with. The outside tools run through the shell, so paths and text pass
// through shell_quote first. Received is one recorder for the whole process, because the
// on_samples callback carries no context pointer. One mutex guards its state, and wait runs its
// condition with that mutex held, so conditions must use the _locked getters: the others would
// lock it a second time.
inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Gives the raw status of std::system: 0 means success, but another value is a wait status and not
// the plain exit code.
inline int run(const std::string& command) { return std::system(command.c_str()); }

// Collects standard output only. A command that can't be started and one that prints nothing both
// give an empty string.
inline std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// A scratch directory of the test, removed at the end.
struct Scratch {
    // The process id and the test name keep directories apart. The current test is null outside a
    // running test, so a Scratch can only be made within one, for example as a fixture member.
    fs::path dir = fs::temp_directory_path() / ("sonaline-pulse-test-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Scratch() { fs::create_directories(dir); }
    ~Scratch() { fs::remove_all(dir); }
};

// Mono 16-bit samples of a WAV file as floats, with the file's rate.
struct Wav {
    std::vector<float> samples;
    double rate = 0;
};

inline Wav read_wav(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Wav wav;
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    // The first 12 bytes are the RIFF header; after it each chunk has a 4-byte id and a 4-byte
    // size. Walking them finds the data even when other chunks come before it.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id(bytes.data() + at, 4);
        const std::uint32_t size = u32(at + 4);
        // The rate is 4 bytes into the chunk's body, which itself starts 8 bytes after the id.
        if (id == "fmt ") wav.rate = u32(at + 12);
        if (id == "data") {
            // A size beyond the end of the file is cut to the bytes present, then halved to count
            // 2-byte samples.
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
            for (std::size_t i = 0; i < n; ++i) {
                std::int16_t v;
                std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
                wav.samples.push_back(float(v) / 32768.0f);
            }
            break;
        }
        // Chunks are padded to an even length, so a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return wav;
}

// Seconds from the first to the last 20 ms frame whose rms is above `floor`.
inline double loud_span(const std::vector<float>& samples, double rate, float floor = 0.01f) {
    const std::size_t frame = std::size_t(rate / 50);
    long first = -1, last = -1;
    for (std::size_t f = 0; (f + 1) * frame <= samples.size(); ++f) {
        float sum = 0;
        for (std::size_t i = 0; i < frame; ++i) sum += samples[f * frame + i] * samples[f * frame + i];
        if (std::sqrt(sum / float(frame)) > floor) {
            if (first < 0) first = long(f);
            last = long(f);
        }
    }
    // Quiet frames between the first and last loud one count too. At 16000 Hz a frame has 320
    // samples, so first 10 and last 59 give 50 * 320 / 16000 = 1 s.
    return first < 0 ? 0.0 : double(last - first + 1) * double(frame) / rate;
}

inline float rms(const std::vector<float>& s) {
    float sum = 0;
    for (float v : s) sum += v * v;
    return s.empty() ? 0.0f : std::sqrt(sum / float(s.size()));
}

// Speaks the text into a WAV file.
inline fs::path speak(const fs::path& dir, const std::string& text, const std::string& name = "speech.wav") {
    const fs::path wav = dir / name;
    // EXPECT, since a gtest ASSERT can't be used in a function that returns a value; after a
    // failure the path is returned all the same.
    EXPECT_EQ(run("espeak-ng -w " + shell_quote(wav.string()) + " " + shell_quote(text)), 0);
    return wav;
}

// Returns once paplay has ended, so the sound has been played by then. An empty sink leaves the
// choice to the server's default.
inline int play(const fs::path& wav, const std::string& sink = "") {
    return run("paplay --latency-msec=20 " + (sink.empty() ? "" : "--device=" + sink + " ") + shell_quote(wav.string()));
}

inline int pactl(const std::string& args) { return run("pactl " + args + " >/dev/null"); }

inline std::string module_of_sink(const std::string& sink) {
    const std::string list = output_of("pactl list short modules");
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t end = list.find('\n', at);
        const std::string line = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The space after the name keeps a longer name with the same beginning from matching, so
        // sink_name must be followed by another argument.
        if (line.find("module-null-sink") != std::string::npos && line.find("sink_name=" + sink + " ") != std::string::npos)
            return line.substr(0, line.find('\t'));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

// Asks the harness to "stop" or "start" the server; true once it is done.
inline bool control_server(const std::string& request) {
    const char* path = std::getenv("SONALINE_TEST_PULSE_CONTROL");
    if (!path) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    const timeval bound{60, 0};  // the harness waits up to 20 s for a start
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string reply;
    const std::string line = request + "\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, line.data(), line.size()) == ssize_t(line.size())) {
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    }
    ::close(fd);
    EXPECT_EQ(reply, "ok") << request;
    return reply == "ok";
}

// Raw float32 little-endian mono at 48 kHz of a WAV file, for the pipe microphone.
inline std::vector<char> as_mic_raw(const fs::path& wav, const fs::path& dir) {
    const fs::path raw = dir / "mic.raw";
    EXPECT_EQ(run("sox " + shell_quote(wav.string()) + " -r 48000 -c 1 -e floating-point -b 32 -t raw " +
                  shell_quote(raw.string())),
              0);
    std::ifstream in(raw, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes to the pipe source's FIFO (the harness keeps it open for writing too).
inline void write_mic(const std::vector<char>& bytes) {
    const char* fifo = std::getenv("SONALINE_TEST_PULSE_FIFO");
    // A failed ASSERT leaves only this function; the calling test runs on.
    ASSERT_NE(fifo, nullptr);
    std::ofstream out(fifo, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// What reached on_samples, per lane.
class Received {
public:
    static Received& instance() {
        static Received r;
        return r;
    }
    // Null samples are counted apart from chunks, as the lane's report of a failure. The mask
    // keeps the lane index within the two array entries.
    static void on_samples(std::uint64_t token, std::int32_t lane, const float* samples, std::int32_t count) {
        auto& r = instance();
        std::lock_guard lock(r.mutex_);
        if (!samples) {
            ++r.nulls_[lane & 1];
        } else {
            auto& lane_samples = r.samples_[lane & 1];
            lane_samples.insert(lane_samples.end(), samples, samples + count);
            r.tokens_.push_back(token);
            r.chunks_[lane & 1]++;
            float sum = 0;
            for (std::int32_t i = 0; i < count; ++i) sum += samples[i] * samples[i];
            if (std::sqrt(sum / float(count)) > 0.01f) r.loud_[lane & 1]++;
        }
        r.changed_.notify_all();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        for (int l = 0; l < 2; ++l) {
            samples_[l].clear();
            chunks_[l] = loud_[l] = nulls_[l] = 0;
        }
        tokens_.clear();
    }
    // Lets a test hold the callbacks back. While it holds the mutex it may call only the _locked
    // getters.
    std::mutex& lock() { return mutex_; }
    std::vector<float> samples(int lane) const {
        std::lock_guard lock(mutex_);
        return samples_[lane];
    }
    std::size_t chunks(int lane) const {
        std::lock_guard lock(mutex_);
        return chunks_[lane];
    }
    std::size_t loud(int lane) const {
        std::lock_guard lock(mutex_);
        return loud_[lane];
    }
    std::size_t nulls(int lane) const {
        std::lock_guard lock(mutex_);
        return nulls_[lane];
    }
    // Waits (bounded) for the condition on this recorder.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        // The condition is checked before the first sleep and again after each wake, so an earlier
        // change isn't missed. False means the time ran out.
        return changed_.wait_for(lock, bound, [&] { return pred(*this); });
    }
    std::size_t chunks_locked(int lane) const { return chunks_[lane]; }
    std::size_t loud_locked(int lane) const { return loud_[lane]; }
    std::size_t samples_locked(int lane) const { return samples_[lane].size(); }
    std::size_t nulls_locked(int lane) const { return nulls_[lane]; }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> samples_[2];
    std::size_t chunks_[2] = {0, 0};
    std::size_t loud_[2] = {0, 0};
    std::size_t nulls_[2] = {0, 0};
    std::vector<std::uint64_t> tokens_;
};

}  // namespace pulse_test
