// The capture module against a real PulseAudio server (tests/harness/with-pulse
// starts one per test): the device list, computer audio from the default
// sink, the pipe microphone, following the default sink, a sink that goes
// away, and stop while audio flows.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture.h"
#include "capture_task.h"
#include "log_recorder.h"
#include "system_capture.h"
#include "pulse_support.h"

using namespace pulse_test;
using namespace std::chrono_literals;

namespace {

constexpr auto BOUND = std::chrono::seconds(30);

// The real server, with the default sink moved to `sink` just before the
// default-output listener goes in.
class ChangesDefaultOnListen : public capture::AudioSystem {
public:
    ChangesDefaultOnListen(std::shared_ptr<capture::AudioSystem> real, std::string sink)
        : real_(std::move(real)), sink_(std::move(sink)) {}
    capture::Status add_default_output_listener(const capture::ListenerBlock& block) override {
        EXPECT_EQ(pactl("set-default-sink " + sink_), 0);
        return real_->add_default_output_listener(block);
    }

    using ID = capture::ObjectID;
    using St = capture::Status;
    St read_ids(ID o, capture::Property p, std::vector<ID>& out) override { return real_->read_ids(o, p, out); }
    St read_u32(ID o, capture::Property p, std::uint32_t& out, std::uint32_t q) override { return real_->read_u32(o, p, out, q); }
    St read_string(ID o, capture::Property p, std::optional<std::string>& out) override { return real_->read_string(o, p, out); }
    St create_tap(const capture::TapDescription& d, ID& tap) override { return real_->create_tap(d, tap); }
    St read_tap_format(ID tap, capture::StreamFormat& out) override { return real_->read_tap_format(tap, out); }
    void destroy_tap(ID tap) override { real_->destroy_tap(tap); }
    St create_aggregate(const capture::AggregateDescription& d, ID& device) override { return real_->create_aggregate(d, device); }
    void destroy_aggregate(ID device) override { real_->destroy_aggregate(device); }
    St create_io_proc(ID device, capture::IOBlock block, std::optional<capture::IOProcID>& proc) override {
        return real_->create_io_proc(device, std::move(block), proc);
    }
    void destroy_io_proc(ID device, capture::IOProcID proc) override { real_->destroy_io_proc(device, proc); }
    St device_start(ID device, capture::IOProcID proc) override { return real_->device_start(device, proc); }
    void device_stop(ID device, capture::IOProcID proc) override { real_->device_stop(device, proc); }
    void on_io_failure(capture::IOProcID proc, std::function<void(const std::string&)> handler) override {
        real_->on_io_failure(proc, std::move(handler));
    }
    void remove_default_output_listener(const capture::ListenerBlock& block) override {
        real_->remove_default_output_listener(block);
    }
    std::unique_ptr<capture::MicEngine> make_mic_engine() override { return real_->make_mic_engine(); }
    std::unique_ptr<capture::Converter> make_converter(const capture::StreamFormat& from,
                                                       const capture::StreamFormat& to) override {
        return real_->make_converter(from, to);
    }
    void request_mic_access(std::function<void(bool)> answer) override { real_->request_mic_access(std::move(answer)); }

private:
    std::shared_ptr<capture::AudioSystem> real_;
    std::string sink_;
};

class Pulse : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under tests/harness/with-pulse";
        log = LogRecorder::install();
        received().reset();
    }
    void TearDown() override {
        for (auto* h : handles)
            if (h) stop_capture(h);
        EXPECT_TRUE(capture::wait_tasks_ended(BOUND));
        capture::set_log_sink(nullptr);
    }
    static Received& received() { return Received::instance(); }
    CaptureHandle*& start(std::uint64_t token, std::int32_t lane, const char* uid) {
        handles.push_back(start_capture(token, lane, uid, &Received::on_samples));
        return handles.back();
    }
    void stop(CaptureHandle*& handle) {
        stop_capture(handle);
        handle = nullptr;
    }
    // Audio flows on the lane: chunks keep arriving.
    bool flowing(int lane, std::size_t more = 5) {
        const std::size_t now = received().chunks(lane);
        return received().wait([&](Received& r) { return r.chunks_locked(lane) >= now + more; });
    }

    Scratch scratch;
    std::shared_ptr<LogRecorder> log;
    std::deque<CaptureHandle*> handles;  // stable references to its entries
};

TEST_F(Pulse, TheInputListOffersThePipeMicrophoneAndNoMonitor) {
    std::unique_ptr<char, decltype(&std::free)> text(list_inputs(), &std::free);
    ASSERT_NE(text, nullptr);
    const auto list = nlohmann::json::parse(text.get());
    ASSERT_EQ(list.size(), 1u) << text.get();
    EXPECT_EQ(list[0], (nlohmann::json{{"uid", "test_mic"}, {"name", "Pipe Microphone"}, {"primary", true}}));

    ASSERT_EQ(pactl("set-default-source test_internal.monitor"), 0);
    text.reset(list_inputs());
    EXPECT_EQ(nlohmann::json::parse(text.get())[0]["primary"], false);
}

TEST_F(Pulse, SpeechPlayedToTheDefaultSinkArrivesAsSixteenKilohertzChunks) {
    const auto wav_path = speak(scratch.dir, "The quick brown fox jumps over the lazy dog.");
    const Wav wav = read_wav(wav_path);
    ASSERT_GT(wav.samples.size(), 0u);
    start(1, 0, "");
    ASSERT_TRUE(log->wait_for("system capture started"));
    ASSERT_TRUE(flowing(0));
    ASSERT_EQ(play(wav_path), 0);
    // The played sound has arrived once chunks after its end are quiet again.
    ASSERT_TRUE(received().wait([](Received& r) { return r.loud_locked(0) > 0; }));
    ASSERT_TRUE(flowing(0, 20));
    const auto got = received().samples(0);
    const double played = loud_span(wav.samples, wav.rate);
    const double heard = loud_span(got, 16000);
    EXPECT_NEAR(heard, played, 0.1) << "played " << played << " s, heard " << heard << " s";
    EXPECT_GT(rms(got), 0.01f);
    EXPECT_EQ(received().nulls(0), 0u);
    EXPECT_EQ(log->count("system tap first callback:"), 1u);
    EXPECT_EQ(received().chunks(1), 0u);
}

TEST_F(Pulse, ThePipeMicrophoneArrivesOnLaneOne) {
    const auto wav_path = speak(scratch.dir, "Testing the microphone lane, one two three.");
    const Wav wav = read_wav(wav_path);
    start(2, 1, "test_mic");
    ASSERT_TRUE(log->wait_for("mic capture started"));
    EXPECT_EQ(log->count("voice processing=true"), 1u) << testing::PrintToString(log->texts());
    auto raw = as_mic_raw(wav_path, scratch.dir);
    raw.resize(raw.size() + 48000 * 4);  // a second of silence after the speech
    write_mic(raw);
    ASSERT_TRUE(received().wait([](Received& r) { return r.loud_locked(1) > 0; }));
    // All of the speech, once the silence behind it starts to arrive.
    ASSERT_TRUE(received().wait(
        [&](Received& r) { return r.samples_locked(1) > std::size_t(double(wav.samples.size()) / wav.rate * 16000); }));
    const auto got = received().samples(1);
    const double played = loud_span(wav.samples, wav.rate);
    EXPECT_NEAR(loud_span(got, 16000), played, 0.4);
    EXPECT_GT(rms(got), 0.005f);
    EXPECT_EQ(received().chunks(0), 0u);
}

// The microphone that goes away under a running capture: the lane reports
// the failure once, and its capture is stopped, rather than falling silent.
TEST_F(Pulse, AMicrophoneThatGoesAwayIsReportedOnItsLane) {
    start(8, 1, "test_mic");
    ASSERT_TRUE(log->wait_for("mic capture started"));
    const std::string list = output_of("pactl list short modules");
    const std::size_t line = list.find("module-pipe-source");
    ASSERT_NE(line, std::string::npos);
    const std::size_t begin = list.rfind('\n', line) == std::string::npos ? 0 : list.rfind('\n', line) + 1;
    ASSERT_EQ(pactl("unload-module " + list.substr(begin, list.find('\t', begin) - begin)), 0);
    ASSERT_TRUE(received().wait([](Received& r) { return r.nulls_locked(1) > 0; }));
    ASSERT_TRUE(log->wait_for("mic capture stopped"));
    ASSERT_TRUE(capture::wait_tasks_ended(BOUND));
    EXPECT_EQ(received().nulls(1), 1u);
    EXPECT_EQ(received().nulls(0), 0u);
}

TEST_F(Pulse, ANewDefaultSinkIsFollowedAndTheOldOneNoLongerHeard) {
    const auto wav_path = speak(scratch.dir, "Hello from the new speakers.");
    start(3, 0, "");
    ASSERT_TRUE(log->wait_for("system capture started"));
    ASSERT_TRUE(flowing(0));
    ASSERT_EQ(pactl("set-default-sink test_usb"), 0);
    ASSERT_TRUE(log->wait_for("aggregate rebuilt around output test_usb"));
    EXPECT_EQ(log->count("system tap first callback:"), 1u);
    ASSERT_TRUE(flowing(0));
    EXPECT_TRUE(log->wait_for("system tap first callback:", 2));

    ASSERT_EQ(play(wav_path, "test_internal"), 0);
    ASSERT_TRUE(flowing(0, 20));
    EXPECT_EQ(received().loud(0), 0u) << "the old sink is still captured";
    ASSERT_EQ(play(wav_path, "test_usb"), 0);
    EXPECT_TRUE(received().wait([](Received& r) { return r.loud_locked(0) > 0; }));
}

TEST_F(Pulse, ARemovedSinkNeverHandsTheMicrophoneToTheComputerLane) {
    const auto wav_path = speak(scratch.dir, "This is the microphone speaking loudly.");
    // Capture a sink that is not the default, so nothing rebuilds around another.
    ASSERT_EQ(pactl("set-default-sink test_bluetooth"), 0);
    start(4, 0, "");
    ASSERT_TRUE(log->wait_for("system capture started"));
    ASSERT_TRUE(flowing(0));
    const std::string module = module_of_sink("test_bluetooth");
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(pactl("unload-module " + module), 0);
    // The server picks another default sink and the capture follows it.
    ASSERT_TRUE(log->wait_for("rebuilding aggregate for new default output"));
    ASSERT_TRUE(log->wait_for("aggregate rebuilt around output"));
    // The microphone is captured too, so its sound flows while lane 0 runs on.
    start(5, 1, "test_mic");
    ASSERT_TRUE(log->wait_for("mic capture started"));
    write_mic(as_mic_raw(wav_path, scratch.dir));
    ASSERT_TRUE(received().wait([](Received& r) { return r.loud_locked(1) > 0; }));
    ASSERT_TRUE(flowing(0, 40));
    EXPECT_EQ(received().loud(0), 0u) << "microphone audio reached lane 0";
    EXPECT_EQ(received().nulls(0), 0u);
}

// A sink captured while it is not the default: its removal changes no
// default, so nothing is rebuilt and the stream must simply end, never be
// moved onto another source such as the microphone.
TEST_F(Pulse, TheStreamOfARemovedSinkEndsInsteadOfMovingToTheMicrophone) {
    const auto wav_path = speak(scratch.dir, "This is the microphone speaking loudly.");
    auto system = capture::SystemCapture::create(capture::audio_system());
    system->set_preferred_output_uid("test_usb");
    ASSERT_EQ(system->start(), std::nullopt);
    ASSERT_EQ(log->count("created aggregate device id="), 1u);
    std::stop_source never;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(system->events().next(never.get_token()));

    const std::string module = module_of_sink("test_usb");
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(pactl("unload-module " + module), 0);
    start(7, 1, "test_mic");
    ASSERT_TRUE(log->wait_for("mic capture started"));
    write_mic(as_mic_raw(wav_path, scratch.dir));
    ASSERT_TRUE(received().wait([](Received& r) { return r.loud_locked(1) > 0; }));
    ASSERT_TRUE(flowing(1, 10));  // the whole speech has passed through the server

    std::size_t after = 0;
    std::size_t loud = 0;
    while (system->events().buffered() > 0) {
        auto event = system->events().next(never.get_token());
        ++after;
        if (event && event->chunk.rms > 0.01f) ++loud;
    }
    EXPECT_EQ(loud, 0u) << "microphone audio reached the computer-audio capture";
    // At most what was under way when the sink went: 10 ms chunks.
    EXPECT_LT(after, 20u);
    EXPECT_EQ(log->count("rebuilding aggregate"), 0u);
    system->stop();
}

// Sound servers are restarted under running programs (upgrades, device
// switches): the lane says so and picks up the default sink again on the
// same capture, and the session hears nothing of it.
TEST_F(Pulse, TheComputerLaneFollowsTheServerThroughARestart) {
    const auto wav_path = speak(scratch.dir, "The sound server is back again.");
    start(11, 0, "");
    ASSERT_TRUE(log->wait_for("system capture started"));
    ASSERT_TRUE(flowing(0));
    ASSERT_TRUE(control_server("stop"));
    ASSERT_TRUE(log->wait_for("sound server connection lost: "));
    ASSERT_TRUE(log->wait_for("system capture input lost: "));
    ASSERT_TRUE(control_server("start"));
    ASSERT_TRUE(log->wait_for("sound server connection restored"));
    ASSERT_TRUE(log->wait_for("aggregate rebuilt around output test_internal"));
    ASSERT_TRUE(flowing(0));
    ASSERT_EQ(play(wav_path), 0);
    EXPECT_TRUE(received().wait([](Received& r) { return r.loud_locked(0) > 0; }));
    EXPECT_EQ(received().nulls(0), 0u);
    EXPECT_EQ(log->count("system capture started"), 1u);
}

TEST_F(Pulse, StopDuringAServerOutageEndsTheCaptureWithoutTheServer) {
    auto& handle = start(12, 0, "");
    ASSERT_TRUE(flowing(0));
    ASSERT_TRUE(control_server("stop"));
    ASSERT_TRUE(log->wait_for("system capture input lost: "));
    stop(handle);
    // The server is still down: a teardown that waited for it would not end.
    ASSERT_TRUE(capture::wait_tasks_ended(BOUND));
    EXPECT_EQ(log->count("system capture stopped"), 1u);
    ASSERT_TRUE(control_server("start"));
    // The next use connects again; nothing is left to rebuild.
    std::unique_ptr<char, decltype(&std::free)> text(list_inputs(), &std::free);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(log->count("sound server connection restored"), 1u);
    EXPECT_EQ(log->count("rebuilding aggregate"), 0u);
    EXPECT_EQ(received().nulls(0), 0u);
}

TEST_F(Pulse, TheMicrophoneLaneReportsALostServer) {
    start(13, 1, "test_mic");
    ASSERT_TRUE(log->wait_for("mic capture started"));
    ASSERT_TRUE(control_server("stop"));
    ASSERT_TRUE(received().wait([](Received& r) { return r.nulls_locked(1) > 0; }));
    ASSERT_TRUE(capture::wait_tasks_ended(BOUND));
    EXPECT_EQ(received().nulls(1), 1u);
    ASSERT_TRUE(control_server("start"));
}

// The default sink that changes while the capture installs its listener:
// the server sends no event for it later, so the capture must look again.
TEST_F(Pulse, ADefaultSinkChangedDuringStartIsTheOneRecorded) {
    const auto wav_path = speak(scratch.dir, "Hello from the headset.");
    auto changing = std::make_shared<ChangesDefaultOnListen>(capture::audio_system(), "test_usb");
    auto system = capture::SystemCapture::create(changing);
    ASSERT_EQ(system->start(), std::nullopt);
    ASSERT_TRUE(log->wait_for("aggregate rebuilt around output test_usb"));
    std::stop_source never;
    // The whole speech played into the new default reaches this capture.
    std::thread player([&] { EXPECT_EQ(play(wav_path, "test_usb"), 0); });
    bool heard = false;
    const auto deadline = std::chrono::steady_clock::now() + BOUND;
    while (!heard && std::chrono::steady_clock::now() < deadline)
        if (auto event = system->events().next(never.get_token())) heard = event->chunk.rms > 0.01f;
    player.join();
    EXPECT_TRUE(heard);
    system->stop();
}

TEST_F(Pulse, StopWhileAudioFlowsReturnsAtOnceAndNothingFollowsTheEnd) {
    auto& system = start(5, 0, "");
    auto& mic = start(6, 1, "test_mic");
    ASSERT_TRUE(flowing(0));
    std::vector<char> tone(48000 * 4 * 2);
    for (std::size_t i = 0; i < tone.size() / 4; ++i) {
        const float v = 0.3f * float(std::sin(double(i) * 0.05));
        std::memcpy(tone.data() + 4 * i, &v, 4);
    }
    write_mic(tone);
    ASSERT_TRUE(flowing(1));
    {
        // Held like the session lock: the callbacks wait on it, and stop must not.
        std::lock_guard hold(received().lock());
        stop(system);
        stop(mic);
    }
    ASSERT_TRUE(capture::wait_tasks_ended(BOUND));
    const std::size_t after[2] = {received().chunks(0), received().chunks(1)};
    // Sound that a live capture would hear, played to its end.
    ASSERT_EQ(play(speak(scratch.dir, "Nobody is listening now.")), 0);
    EXPECT_EQ(received().chunks(0), after[0]);
    EXPECT_EQ(received().chunks(1), after[1]);
    EXPECT_EQ(received().nulls(0) + received().nulls(1), 0u);
    EXPECT_EQ(log->count("system capture stopped"), 1u);
    EXPECT_EQ(log->count("mic capture stopped"), 1u);
}

}  // namespace
