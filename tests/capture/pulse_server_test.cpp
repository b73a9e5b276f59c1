// The capture module against servers and devices as real desktops have them
// (tests/harness/with-pulse starts a private server per test): devices whose
// channels are auxiliary channels, enumerations read from one listing, and a
// server that stops answering.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio_system.h"
#include "capture.h"
#include "capture_task.h"
#include "log_recorder.h"
#include "pulse_support.h"

using namespace pulse_test;
using namespace std::chrono_literals;

namespace {

constexpr auto BOUND = std::chrono::seconds(30);
constexpr double RATE = 48000;
constexpr float TONE = 0.5f;  // amplitude on every channel: rms 0.354

class PulseServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under tests/harness/with-pulse";
        log = LogRecorder::install();
        received().reset();
    }
    void TearDown() override {
        for (auto* h : handles) stop_capture(h);
        EXPECT_TRUE(capture::wait_tasks_ended(BOUND));
        capture::set_log_sink(nullptr);
    }
    static Received& received() { return Received::instance(); }
    void start(std::uint64_t token, std::int32_t lane, const char* uid) {
        handles.push_back(start_capture(token, lane, uid, &Received::on_samples));
    }
    bool flowing(int lane, std::size_t more = 5) {
        const std::size_t now = received().chunks(lane);
        return received().wait([&](Received& r) { return r.chunks_locked(lane) >= now + more; });
    }

    Scratch scratch;
    std::shared_ptr<LogRecorder> log;
    std::vector<CaptureHandle*> handles;
};

// Interleaved float32 of a 440 Hz tone on every channel, then silence.
std::vector<char> tone_bytes(std::uint32_t channels, double seconds, double silence = 0) {
    const auto frames = std::size_t(RATE * seconds), quiet = std::size_t(RATE * silence);
    std::vector<char> bytes((frames + quiet) * channels * 4, 0);
    for (std::size_t f = 0; f < frames; ++f) {
        const float v = TONE * float(std::sin(2 * M_PI * 440.0 * double(f) / RATE));
        for (std::uint32_t c = 0; c < channels; ++c) std::memcpy(bytes.data() + 4 * (f * channels + c), &v, 4);
    }
    return bytes;
}

// The highest rms of the 20 ms frames of what a lane received.
float loudest(const std::vector<float>& samples) {
    float best = 0;
    for (std::size_t at = 0; at + 320 <= samples.size(); at += 320)
        best = std::max(best, rms(std::vector<float>(samples.begin() + std::ptrdiff_t(at), samples.begin() + std::ptrdiff_t(at + 320))));
    return best;
}

std::string aux_map(std::uint32_t channels) {
    std::string map;
    for (std::uint32_t c = 0; c < channels; ++c) map += (c ? ",aux" : "aux") + std::to_string(c);
    return map;
}

// Plays the tone into a sink in the sink's own layout, to its end.
void play_tone(const Scratch& scratch, const std::string& sink, std::uint32_t channels) {
    const auto raw = scratch.dir / "tone.raw";
    const auto bytes = tone_bytes(channels, 1.0);
    std::ofstream(raw, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_EQ(run("pacat --playback --latency-msec=20 --device=" + sink + " --format=float32le --rate=48000 --channels=" +
                  std::to_string(channels) + " --channel-map=" + aux_map(channels) + " " + shell_quote(raw.string())),
              0);
}

void load_aux_sink(const std::string& name, std::uint32_t channels) {
    ASSERT_EQ(pactl("load-module module-null-sink sink_name=" + name + " rate=48000 channels=" + std::to_string(channels) +
                    " channel_map=" + aux_map(channels)),
              0);
}

// A tone played into a sink whose channels are auxiliary channels arrives on
// the computer-audio lane at its level, whether the capture began on that
// sink or followed the default output onto it from an ordinary stereo one.
TEST_F(PulseServer, ComputerAudioOfAnAuxSinkArrivesAtItsLevel) {
    struct Case {
        std::uint32_t channels;
        bool followed;
    };
    for (const Case c : {Case{2, false}, Case{6, false}, Case{6, true}}) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, followed " << c.followed);
        received().reset();
        const std::string sink = "aux_sink_" + std::to_string(c.channels) + (c.followed ? "_followed" : "");
        load_aux_sink(sink, c.channels);
        ASSERT_EQ(pactl(std::string("set-default-sink ") + (c.followed ? "test_internal" : sink)), 0);
        const std::size_t started = log->count("system capture started");
        start(10 + handles.size(), 0, "");
        ASSERT_TRUE(log->wait_for("system capture started", started + 1));
        if (c.followed) {
            ASSERT_EQ(pactl("set-default-sink " + sink), 0);
            ASSERT_TRUE(log->wait_for("aggregate rebuilt around output " + sink));
        }
        ASSERT_TRUE(flowing(0));
        play_tone(scratch, sink, c.channels);
        ASSERT_TRUE(flowing(0, 20));  // the tone's tail has come through
        EXPECT_NEAR(loudest(received().samples(0)), TONE / std::sqrt(2.0f), 0.03f);
        stop_capture(handles.back());
        handles.pop_back();
        ASSERT_TRUE(capture::wait_tasks_ended(BOUND));
    }
}

// A microphone whose channels are auxiliary channels: a source of its own
// (not a monitor, so it is offered as an input) over a null sink that the
// tone is played into, both unloaded at the end.
class AuxMicrophone {
public:
    AuxMicrophone(const Scratch& scratch, std::uint32_t channels) : scratch_(scratch), channels_(channels) {
        const std::string map = aux_map(channels), count = std::to_string(channels);
        load("module-null-sink sink_name=aux_mic_sink rate=48000 channels=" + count + " channel_map=" + map);
        load("module-remap-source source_name=aux_mic master=aux_mic_sink.monitor remix=no channels=" + count +
             " channel_map=" + map + " master_channel_map=" + map + " source_properties=device.description=AuxMic");
    }
    ~AuxMicrophone() {
        if (player_.joinable()) player_.join();
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) pactl("unload-module " + *it);
    }
    AuxMicrophone(const AuxMicrophone&) = delete;
    AuxMicrophone& operator=(const AuxMicrophone&) = delete;
    void speak_tone() {
        player_ = std::thread([this] { play_tone(scratch_, "aux_mic_sink", channels_); });
    }
    void finish() {
        if (player_.joinable()) player_.join();
    }

private:
    void load(const std::string& args) {
        std::string index = output_of("pactl load-module " + args);
        index = index.substr(0, index.find('\n'));
        EXPECT_FALSE(index.empty()) << args;
        if (!index.empty()) modules_.push_back(index);
    }
    const Scratch& scratch_;
    std::uint32_t channels_;
    std::vector<std::string> modules_;
    std::thread player_;
};

TEST_F(PulseServer, AnAuxMicrophoneArrivesAtItsLevel) {
    for (std::uint32_t channels : {6u, 2u}) {
        SCOPED_TRACE(channels);
        received().reset();
        AuxMicrophone mic(scratch, channels);
        const std::size_t started = log->count("mic capture started");
        start(20 + channels, 1, "aux_mic");  // not the default input: no voice processing
        ASSERT_TRUE(log->wait_for("mic capture started", started + 1));
        mic.speak_tone();
        // The tone has been played, and what followed it has come through.
        ASSERT_TRUE(received().wait([](Received& r) { return r.loud_locked(1) > 0; }));
        mic.finish();
        ASSERT_TRUE(flowing(1, 3));
        EXPECT_NEAR(loudest(received().samples(1)), TONE / std::sqrt(2.0f), 0.03f);
        stop_capture(handles.back());
        handles.pop_back();
        ASSERT_TRUE(capture::wait_tasks_ended(BOUND));
    }
}

// The default aux microphone goes through voice processing, mixed down to
// its one channel: it is heard.
TEST_F(PulseServer, TheDefaultAuxMicrophoneIsHeardThroughVoiceProcessing) {
    AuxMicrophone mic(scratch, 2);
    ASSERT_EQ(pactl("set-default-source aux_mic"), 0);
    start(30, 1, "aux_mic");
    ASSERT_TRUE(log->wait_for("mic capture started"));
    EXPECT_EQ(log->count("voice processing=true"), 1u);
    mic.speak_tone();
    EXPECT_TRUE(received().wait([](Received& r) { return r.loud_locked(1) > 0; }));
}

// All the reads of one enumeration come from one listing of the server: a
// device removed in between is still answered for by the enumeration that
// listed it, and only a new one leaves it out.
TEST_F(PulseServer, AnEnumerationAnswersFromOneListing) {
    using capture::Property;
    auto system = capture::audio_system();
    auto reader = system->enumeration();
    std::vector<capture::ObjectID> ids;
    ASSERT_EQ(reader->read_ids(capture::SYSTEM_OBJECT, Property::devices, ids), capture::OK);
    std::optional<capture::ObjectID> usb;
    for (auto id : ids) {
        std::optional<std::string> uid;
        if (reader->read_string(id, Property::uid, uid) == capture::OK && uid == "test_usb") usb = id;
    }
    ASSERT_TRUE(usb);
    ASSERT_EQ(pactl("unload-module " + module_of_sink("test_usb")), 0);
    std::optional<std::string> name;
    EXPECT_EQ(reader->read_string(*usb, Property::name, name), capture::OK);
    EXPECT_EQ(name, "USB Headset");
    EXPECT_NE(system->enumeration()->read_string(*usb, Property::name, name), capture::OK);
}

// The server stopped (SIGSTOP) for as long as it lives; resumed however the test ends.
class Frozen {
public:
    Frozen() {
        const char* pid = std::getenv("SONALINE_TEST_PULSE_PID");
        EXPECT_NE(pid, nullptr);
        pid_ = pid ? ::pid_t(std::atol(pid)) : 0;
        if (pid_ > 0) {
            EXPECT_EQ(::kill(pid_, SIGSTOP), 0);
        }
    }
    ~Frozen() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;

private:
    ::pid_t pid_ = 0;
};

std::string inputs() {
    std::unique_ptr<char, decltype(&std::free)> text(list_inputs(), &std::free);
    return text ? text.get() : "(null)";
}

// Every wait on a server that stops answering has a short deadline: the
// list reads as empty and both lanes report their failed start, long before
// libpulse's own 30 s timeouts; once the server answers again so does the
// module. The bound is generous; the deadline itself is 2 s.
TEST_F(PulseServer, AFrozenServerFailsReadsAndStartsWithinTheDeadline) {
    ASSERT_NE(inputs(), "[]");  // connected, as a running program is
    constexpr auto GENEROUS = std::chrono::seconds(12);
    {
        Frozen frozen;
        auto list = std::async(std::launch::async, inputs);
        ASSERT_EQ(list.wait_for(GENEROUS), std::future_status::ready) << "list_inputs blocks on a frozen server";
        EXPECT_EQ(list.get(), "[]");
        start(40, 0, "");
        start(41, 1, "test_mic");
        EXPECT_TRUE(received().wait([](Received& r) { return r.nulls_locked(0) == 1 && r.nulls_locked(1) == 1; }, GENEROUS))
            << "a start on a frozen server does not report its failure";
        EXPECT_TRUE(capture::wait_tasks_ended(GENEROUS));
    }
    const auto list = nlohmann::json::parse(inputs());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["uid"], "test_mic");
}

}  // namespace
