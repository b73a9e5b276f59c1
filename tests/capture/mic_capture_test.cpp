// The microphone capture on the scripted system: device selection, voice
// processing, the channel map, start failures, chunk counting and stop.
#include <gtest/gtest.h>

#include <stop_token>

#include "mic_capture.h"
#include "scripted_fixture.h"

using namespace capture;

namespace {

// Tests MicCapture directly, without the task layer above it. A test sets up the scripted system,
// starts a capture, pushes buffers through the fixture and then looks at the returned error, the
// ordered list of system calls, the log lines and the event stream. Reading an event with a
// default stop token cannot be cancelled, so a test must first have queued an event, or must make
// sure that stop ends the stream.
class MicCaptureTest : public ScriptedTest {
protected:
    // Keeps only microphone and converter calls, in order, so whole lists can be compared without
    // the other system calls in them.
    std::vector<std::string> mic_calls() const {
        std::vector<std::string> out;
        for (const auto& c : system->calls())
            if (c.rfind("mic ", 0) == 0 || c.rfind("converter ", 0) == 0) out.push_back(c);
        return out;
    }
    // The samples live only for the duration of this call. The tests below expect 1 back while a
    // capture runs and 0 after it has stopped.
    std::size_t push(std::uint32_t frames, float value, StreamFormat format = {48000, 1}) {
        auto samples = audio(frames, format.channels, value);
        return system->push_mic(AudioBuffer{samples.data(), frames, format});
    }
};

TEST_F(MicCaptureTest, AUidThatNamesNoInputDeviceIsRefusedUntouched) {
    system->add_device({60, "agg", "Agg", 1, 0, TRANSPORT_AGGREGATE, 0});
    system->add_device({61, "hidden", "Hidden", 1, 0, 0, 1});
    // The last one differs from a known uid only in case, so the match has to be case-sensitive.
    for (const char* uid : {"nothing", "spk", "agg", "hidden", "USBMIC"}) {
        SCOPED_TRACE(uid);
        auto mic = MicCapture::create(system);
        EXPECT_EQ(mic->start(uid), (MicCaptureError{MicCaptureError::converterUnavailable, {}}));
        EXPECT_TRUE(mic_calls().empty());
        EXPECT_TRUE(log->texts().empty());
        // Nothing was started, so this stop must not log that a capture stopped.
        mic->stop();
        EXPECT_TRUE(log->texts().empty());
    }
}

TEST_F(MicCaptureTest, TheDefaultInputGetsVoiceProcessingAndNoDeviceSelection) {
    auto mic = MicCapture::create(system);
    ASSERT_EQ(mic->start("usbmic"), std::nullopt);
    // Voice processing is switched on before the tap is installed because it can change the output
    // format, and the tap size follows from that format's rate: 5760 frames at 48000 Hz.
    EXPECT_EQ(mic_calls(), (std::vector<std::string>{"mic voice processing", "mic install tap 5760", "mic start"}));
    EXPECT_EQ(log->texts("MicCapture"),
              (std::vector<std::string>{"voice processing=true output=<1 ch, 48000 Hz, Float32, interleaved>",
                                        "mic capture started, tap format = <1 ch, 48000 Hz, Float32, interleaved>"}));
    mic->stop();
    EXPECT_EQ(log->texts("MicCapture").back(), "mic capture stopped");
}

TEST_F(MicCaptureTest, AnotherInputIsSelectedAndKeepsItsSoundUnprocessed) {
    // The tap size follows this rate, not the number of channels: 44100 * 0.12 = 5292 frames.
    system->mic_output = {44100, 2};
    auto mic = MicCapture::create(system);
    ASSERT_EQ(mic->start("headset"), std::nullopt);
    EXPECT_EQ(mic_calls(), (std::vector<std::string>{"mic select 12", "mic install tap 5292", "mic start"}));
    EXPECT_EQ(log->texts("MicCapture")[0], "voice processing=false output=<2 ch, 44100 Hz, Float32, interleaved>");
    mic->stop();
}

TEST_F(MicCaptureTest, TheChannelMapTakesChannelZeroOnlyWithVoiceProcessingOnSeveralChannels) {
    struct Case {
        const char* what;
        const char* uid;
        std::uint32_t channels;
        std::optional<std::string> refusal;
        bool mapped;
    };
    // The map needs both conditions at once: processing really in force and more than one channel.
    // A refusal with two channels therefore gives no map, and neither does stereo from a device
    // that is not the default.
    for (const Case& c : {Case{"processed stereo", "usbmic", 2, std::nullopt, true},
                          Case{"processed mono", "usbmic", 1, std::nullopt, false},
                          Case{"processing refused", "usbmic", 2, "no echo canceller", false},
                          Case{"other device stereo", "headset", 2, std::nullopt, false}}) {
        SCOPED_TRACE(c.what);
        // A new recorder for each case starts its line counts at zero. The system's call list runs
        // on, so the map calls are compared as a difference.
        auto fresh = LogRecorder::install();
        // Processed and plain output formats are scripted separately. Both are set, so the refused
        // case also sees the intended channels.
        system->mic_output = {48000, c.channels};
        system->mic_vp_output = {48000, c.channels};
        system->mic_vp_refusal = c.refusal;
        const std::size_t maps = system->count("converter channel map [0]");
        auto mic = MicCapture::create(system);
        ASSERT_EQ(mic->start(c.uid), std::nullopt);
        EXPECT_EQ(system->count("converter channel map [0]") - maps, c.mapped ? 1u : 0u);
        auto refused = fresh->starting("Voice processing unavailable: ");
        EXPECT_EQ(refused.size(), c.refusal ? 1u : 0u);
        // A refusal is logged as an error but does not fail the start; the capture goes on with
        // processing off.
        if (c.refusal) {
            EXPECT_EQ(refused[0].text, "Voice processing unavailable: " + *c.refusal);
            EXPECT_EQ(refused[0].level, LogLevel::error);
            EXPECT_EQ(fresh->count("voice processing=false"), 1u);
        }
        mic->stop();
    }
}

TEST_F(MicCaptureTest, UnusableSelectionOrFormatsRefuseTheStart) {
    struct Case {
        const char* what;
        const char* uid;
        std::function<void(ScriptedSystem&)> inject;
        std::size_t installs;
    };
    // The selection failures use the headset because the default input is never selected
    // explicitly. The processed format is only read for the default input, so that case uses
    // usbmic.
    const std::vector<Case> cases = {
        {"no unit to select on", "headset", [](auto& s) { s.mic_select_status = std::nullopt; }, 0},
        {"selection refused", "headset", [](auto& s) { s.mic_select_status = -50; }, 0},
        {"input without channels", "headset", [](auto& s) { s.mic_input = {48000, 0}; }, 0},
        {"input without a rate", "usbmic", [](auto& s) { s.mic_input = {0, 1}; }, 0},
        {"output without channels", "headset", [](auto& s) { s.mic_output = {48000, 0}; }, 0},
        {"processed output without a rate", "usbmic", [](auto& s) { s.mic_vp_output = {0, 1}; }, 0},
        {"no converter", "usbmic", [](auto& s) { s.refuse_converters(true); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own system, so an injected failure cannot leak into the next one; the
        // two devices and the default input have to be set up again for it.
        auto fresh = std::make_shared<ScriptedSystem>();
        fresh->add_device({ids::usb_mic, "usbmic", "USB Mic", 1, 0, TRANSPORT_USB, 0});
        fresh->add_device({ids::headset, "headset", "Headset", 1, 1, TRANSPORT_USB, 0});
        fresh->set_default_input(ids::usb_mic);
        c.inject(*fresh);
        auto mic = MicCapture::create(fresh);
        EXPECT_EQ(mic->start(c.uid), (MicCaptureError{MicCaptureError::converterUnavailable, {}}));
        EXPECT_EQ(fresh->count("mic install tap 5760"), c.installs);
        EXPECT_EQ(fresh->count("mic start"), 0u);
        mic->stop();
    }
}

TEST_F(MicCaptureTest, AnEngineThatDoesNotStartRemovesTheTapAndStopsSilently) {
    system->mic_start_failure = "device busy";
    auto mic = MicCapture::create(system);
    EXPECT_EQ(mic->start("usbmic"), (MicCaptureError{MicCaptureError::engineStartFailed, "device busy"}));
    const auto calls = mic_calls();
    // The tap is installed before the engine starts, so a failed start has to take it out again as
    // its last step.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"mic start", "mic remove tap"}));
    const std::size_t lines = log->texts().size();
    mic->stop();
    // The failed start has already cleaned up, so stop adds no log line and makes no further
    // system call.
    EXPECT_EQ(log->texts().size(), lines);
    EXPECT_EQ(mic_calls(), calls);
    // The stream has ended, so this returns empty instead of blocking.
    EXPECT_FALSE(mic->events().next(std::stop_token{}));
}

TEST_F(MicCaptureTest, ASecondStartLeavesTheRunningCaptureAlone) {
    auto mic = MicCapture::create(system);
    ASSERT_EQ(mic->start("usbmic"), std::nullopt);
    const auto calls = mic_calls();
    EXPECT_EQ(mic->start("usbmic"), (MicCaptureError{MicCaptureError::alreadyRunning, {}}));
    // The second start must be turned away before it touches the device: the call list is the same
    // as before, and the push below still reaches the first capture.
    EXPECT_EQ(mic_calls(), calls);
    EXPECT_EQ(push(5760, 0.2f), 1u);
    mic->stop();
}

TEST_F(MicCaptureTest, StopWithoutStartEndsTheStreamAndStopTwiceChangesNothing) {
    auto idle = MicCapture::create(system);
    // The reader may already be blocked in next when stop runs, so stop has to wake it; otherwise
    // the join would hang.
    std::thread waiter([&] { EXPECT_FALSE(idle->events().next(std::stop_token{})); });
    idle->stop();
    waiter.join();
    EXPECT_TRUE(log->texts().empty());

    auto mic = MicCapture::create(system);
    ASSERT_EQ(mic->start("usbmic"), std::nullopt);
    mic->stop();
    // Takes the full call list, not just the microphone calls, so anything a second stop did would
    // show.
    const auto calls = system->calls();
    mic->stop();
    EXPECT_EQ(system->calls(), calls);
    EXPECT_EQ(log->count("mic capture stopped"), 1u);
    EXPECT_EQ(calls.back(), "mic stop");
    EXPECT_EQ(push(5760, 0.2f), 0u);
}

TEST_F(MicCaptureTest, ChunksAreCountedAndTheFirstAndEveryHundredthAreLogged) {
    auto mic = MicCapture::create(system);
    ASSERT_EQ(mic->start("usbmic"), std::nullopt);
    for (int i = 0; i < 3; ++i) push(5760, 0.25f);
    system->fail_conversions(5, "broken");  // failed conversions are not counted
    for (int i = 0; i < 5; ++i) push(5760, 0.25f);
    // 3 + 310 = 313 pushes convert, enough to pass count 300 with 13 to spare for buffers that
    // yield no chunk.
    for (int i = 0; i < 310; ++i) push(5760, 0.25f);

    // Logged once although 318 buffers were pushed.
    ASSERT_EQ(log->count("mic TAP first call: "), 1u);
    EXPECT_EQ(log->starting("mic TAP first call: ")[0].text,
              "mic TAP first call: frames=5760 format=<1 ch, 48000 Hz, Float32, interleaved>");
    ASSERT_EQ(log->count("mic first emit: "), 1u);
    EXPECT_EQ(log->starting("mic first emit: ")[0].text.rfind("mic first emit: ", 0), 0u);
    const auto ticks = log->starting("mic emit tick: count=");
    // A lower bound, as only the first three ticks are checked in detail.
    ASSERT_GE(ticks.size(), 3u);
    EXPECT_EQ(ticks[0].text.rfind("mic emit tick: count=100 rms=", 0), 0u) << ticks[0].text;
    EXPECT_EQ(ticks[1].text.rfind("mic emit tick: count=200 rms=", 0), 0u);
    EXPECT_EQ(ticks[2].text.rfind("mic emit tick: count=300 rms=", 0), 0u);
    mic->stop();
}

// At this level a failed conversion only queues an event and the capture keeps running; stopping
// on it is left to the reader of the events. The error reuses the engineStartFailed kind and
// carries the reason as its text.
TEST_F(MicCaptureTest, AConversionErrorBecomesAnErrorEventAndCaptureGoesOn) {
    auto mic = MicCapture::create(system);
    ASSERT_EQ(mic->start("usbmic"), std::nullopt);
    system->fail_conversions(1, "overload");
    push(5760, 0.2f);
    system->fail_conversions(1, std::nullopt);  // without a reason: nothing at all
    push(5760, 0.2f);
    push(5760, 0.2f);
    push(5760, 0.2f);
    auto first = mic->events().next(std::stop_token{});
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->error);
    EXPECT_EQ(*first->error, (MicCaptureError{MicCaptureError::engineStartFailed, "overload"}));
    // Events come out in the order they were queued. Samples right after the first error show that
    // the failure without a reason left no event between them.
    auto next = mic->events().next(std::stop_token{});
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->error);
    EXPECT_FALSE(next->chunk.samples.empty());
    mic->stop();
}

}  // namespace
