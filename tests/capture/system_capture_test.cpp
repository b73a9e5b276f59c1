// The computer-audio capture on the scripted system: start and its undo
// order, the aggregate description and clock, conversion, the rebuild when
// the default output changes, and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <stop_token>

#include "scripted_fixture.h"
#include "system_capture.h"

using namespace capture;

namespace {

// The tests drive a SystemCapture on a scripted system and judge it by three records: the ordered
// strings in calls(), the log lines, and the events waiting in the capture's buffer. started()
// gives a running capture, push() delivers one buffer to its IO block, and drain() takes out what
// was converted. Object ids count up from 100 on each scripted system, so the tap is 100, the
// first aggregate 101 and the one after a rebuild 102. A test that changes the default output
// waits for the rebuild's log line before it checks the result.
class SystemCaptureTest : public ScriptedTest {
protected:
    // start() returns no value on success and the error otherwise. The caller holds the capture
    // and normally stops it itself.
    std::shared_ptr<SystemCapture> started() {
        auto capture = SystemCapture::create(system);
        EXPECT_EQ(capture->start(), std::nullopt);
        return capture;
    }
    // Returns how many IO blocks got the buffer: 1 for a running capture, 0 while it is stalled.
    // The samples die on return, so the capture has to be done with them inside push_io.
    std::size_t push(std::uint32_t frames, float value, StreamFormat format = {48000, 1}) {
        auto samples = audio(frames, format.channels, value);
        return system->push_io(AudioBuffer{samples.data(), frames, format});
    }
    static std::vector<SystemCaptureEvent> drain(SystemCapture& capture) {
        std::vector<SystemCaptureEvent> events;
        // next() is called only while something is buffered: on an empty stream that is still open
        // it would wait, and this stop token can never end the wait.
        while (capture.events().buffered() > 0)
            if (auto e = capture.events().next(std::stop_token{})) events.push_back(std::move(*e));
        return events;
    }
};

TEST_F(SystemCaptureTest, StartBuildsTapAggregateAndIOBlockAroundTheDefaultOutput) {
    auto capture = started();
    // The order matters, since each object is built on the one before. The listener comes last,
    // when audio is already running, so its failure needs no undo.
    EXPECT_EQ(system->calls(), (std::vector<std::string>{"create_tap 100", "create_aggregate 101", "create_io_proc 101",
                                                         "device_start 101", "add_listener"}));
    ASSERT_EQ(system->taps().size(), 1u);
    const TapDescription tap = system->taps()[0];
    // The one excluded process is the app's own, found by the lookup that the next test makes
    // fail.
    EXPECT_EQ(tap.excluded_processes, std::vector<ObjectID>{77});
    EXPECT_TRUE(tap.mono);
    EXPECT_TRUE(tap.mixdown);
    // The pattern is that of a random (version 4) UUID in capitals: the third group starts with 4,
    // the fourth with 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(tap.uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));

    ASSERT_EQ(system->aggregates().size(), 1u);
    const AggregateDescription a = system->aggregates()[0];
    EXPECT_EQ(a.name, "Quillora-Tap");
    EXPECT_EQ(a.master, "spk");
    EXPECT_TRUE(a.is_private);
    EXPECT_FALSE(a.stacked);
    EXPECT_TRUE(a.tapautostart);
    ASSERT_EQ(a.subdevices.size(), 1u);
    EXPECT_EQ(a.subdevices[0].uid, "spk");
    EXPECT_EQ(a.subdevices[0].drift, 1);
    ASSERT_EQ(a.taps.size(), 1u);
    EXPECT_TRUE(a.taps[0].drift);
    // The aggregate refers to the tap by its UUID and not by object id 100, so a later aggregate
    // can take up the same tap.
    EXPECT_EQ(a.taps[0].uid, tap.uuid);
    EXPECT_EQ(a.clock, std::nullopt);
    // The aggregate has a uid of its own, which changes with each rebuild while the tap's stays.
    EXPECT_NE(a.uid, tap.uuid);

    // Compares the whole list, so an additional line from this category fails the test as well.
    EXPECT_EQ(log->texts("SystemCapture"),
              (std::vector<std::string>{"created system process tap id=100", "created aggregate device id=101, clock=default",
                                        "system capture started, source format = <1 ch, 48000 Hz, Float32, interleaved>"}));
    capture->stop();
}

TEST_F(SystemCaptureTest, AnUnnamedOwnProcessExcludesNothing) {
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "translation fails" : "translates to 0");
        auto fresh = std::make_shared<ScriptedSystem>();
        fresh->add_device({ids::speakers, "spk", "Speakers", 0, 1, TRANSPORT_BUILT_IN, 0});
        fresh->set_default_output(ids::speakers);
        // A failed lookup and the id 0 are treated alike: the capture starts, with an empty
        // exclusion list instead of a list holding 0.
        if (fails) fresh->fail("own_process", 3);
        else fresh->set_own_process(0);
        auto capture = SystemCapture::create(fresh);
        EXPECT_EQ(capture->start(), std::nullopt);
        ASSERT_EQ(fresh->taps().size(), 1u);
        EXPECT_TRUE(fresh->taps()[0].excluded_processes.empty());
        capture->stop();
    }
}

// Each row breaks one step of start() and lists the calls that must remain. Later rows fail
// further along, so their undo lists grow from nothing to all three objects.
TEST_F(SystemCaptureTest, EveryStartFailureUndoesWhatWasMadeInReverseOrder) {
    using E = SystemCaptureError;
    struct Case {
        const char* what;
        std::function<void(ScriptedSystem&)> inject;
        SystemCaptureError error;
        std::vector<std::string> calls;
    };
    // A failing call isn't recorded itself: the first row expects an empty list, and the last has
    // neither device_start nor device_stop, because the device never ran.
    const std::vector<Case> cases = {
        {"tap", [](auto& s) { s.fail("create_tap", 5); }, {E::tapCreationFailed, 5}, {}},
        {"tap format", [](auto& s) { s.fail("tap_format", 6); }, {E::streamDescriptionUnavailable, 6},
         {"create_tap 100", "destroy_tap 100"}},
        {"converter", [](auto& s) { s.refuse_converters(true); }, {E::formatUnavailable, 0},
         {"create_tap 100", "destroy_tap 100"}},
        {"tap without a rate", [](auto& s) { s.set_tap_format({0, 1}); }, {E::formatUnavailable, 0},
         {"create_tap 100", "destroy_tap 100"}},
        {"default output", [](auto& s) { s.fail("default_output", 8); }, {E::defaultOutputUnavailable, 8},
         {"create_tap 100", "destroy_tap 100"}},
        {"default output without uid",
         [](auto& s) {
             // Here the default output is found but has no uid to build an aggregate on. It counts
             // as the same kind of error as a failed lookup, with a fixed code in place of the
             // system's.
             s.add_device({50, std::nullopt, "x", 0, 1, 0, 0});
             s.set_default_output(50);
         },
         {E::defaultOutputUnavailable, 0x77686f3f}, {"create_tap 100", "destroy_tap 100"}},
        {"aggregate", [](auto& s) { s.fail("create_aggregate", 9); }, {E::aggregateDeviceCreationFailed, 9},
         {"create_tap 100", "destroy_tap 100"}},
        {"io proc", [](auto& s) { s.fail("create_io_proc", 10); }, {E::ioProcCreationFailed, 10},
         {"create_tap 100", "create_aggregate 101", "destroy_aggregate 101", "destroy_tap 100"}},
        {"io proc without id", [](auto& s) { s.io_proc_without_id(true); }, {E::ioProcCreationFailed, 0},
         {"create_tap 100", "create_aggregate 101", "destroy_aggregate 101", "destroy_tap 100"}},
        {"device start", [](auto& s) { s.fail("device_start", 11); }, {E::startFailed, 11},
         {"create_tap 100", "create_aggregate 101", "create_io_proc 101", "destroy_io_proc 101", "destroy_aggregate 101",
          "destroy_tap 100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new system for each row restarts the ids at 100 and empties the call list, so rows
        // can't affect each other.
        auto fresh = std::make_shared<ScriptedSystem>();
        fresh->add_device({ids::speakers, "spk", "Speakers", 0, 1, TRANSPORT_BUILT_IN, 0});
        fresh->set_default_output(ids::speakers);
        c.inject(*fresh);
        {
            // The inner block destroys the capture before the last check of the calls, which
            // therefore covers the destructor too.
            auto capture = SystemCapture::create(fresh);
            EXPECT_EQ(capture->start(), c.error);
            EXPECT_EQ(fresh->calls(), c.calls);
            // The following stop destroys nothing, ends the stream and logs.
            const std::size_t stopped = log->count("system capture stopped");
            capture->stop();
            EXPECT_EQ(fresh->calls(), c.calls);
            EXPECT_EQ(log->count("system capture stopped"), stopped + 1);
            // An empty result means that the stream has ended. Had stop() left it open after the
            // failed start, this call would wait forever.
            EXPECT_FALSE(capture->events().next(std::stop_token{}));
        }
        EXPECT_EQ(fresh->calls(), c.calls);  // destruction has nothing left either
    }
}

TEST_F(SystemCaptureTest, ASecondStartCreatesNothingAndKeepsTheRunningCapture) {
    auto capture = started();
    const auto calls = system->calls();
    // The refusal comes before anything is created, and it must not run the undo of a failed
    // start, which would tear down the running capture.
    EXPECT_EQ(capture->start(), (SystemCaptureError{SystemCaptureError::alreadyRunning, 0}));
    EXPECT_EQ(system->calls(), calls);
    EXPECT_EQ(push(4800, 0.25f), 1u);
    capture->stop();
}

TEST_F(SystemCaptureTest, TheClockIsTheBuiltInOutputOnlyForABluetoothOutput) {
    struct Case {
        const char* what;
        bool bluetooth_output;
        bool built_in_present;
        std::optional<std::string> clock;
    };
    // The built-in device is chosen as clock only if the output is Bluetooth and a built-in output
    // exists. Each other combination leaves the clock unset, which the log shows as default.
    for (const Case& c : {Case{"bluetooth with built-in", true, true, "spk"}, Case{"bluetooth alone", true, false, std::nullopt},
                          Case{"usb output", false, true, std::nullopt}}) {
        SCOPED_TRACE(c.what);
        auto fresh = std::make_shared<ScriptedSystem>();
        if (c.built_in_present) fresh->add_device({ids::speakers, "spk", "Speakers", 0, 1, TRANSPORT_BUILT_IN, 0});
        fresh->add_device({ids::bluetooth, "bt", "BT", 0, 1, c.bluetooth_output ? TRANSPORT_BLUETOOTH : TRANSPORT_USB, 0});
        fresh->set_default_output(ids::bluetooth);
        // A new recorder for each case keeps the count at 1: the second and third cases log the
        // same line, id 101 with clock=default, and would add up to 2 in a shared one.
        auto recorder = LogRecorder::install();
        auto capture = SystemCapture::create(fresh);
        ASSERT_EQ(capture->start(), std::nullopt);
        ASSERT_EQ(fresh->aggregates().size(), 1u);
        EXPECT_EQ(fresh->aggregates()[0].clock, c.clock);
        EXPECT_EQ(recorder->count("created aggregate device id=" + std::string("101") +
                                  ", clock=" + c.clock.value_or("default")),
                  1u);
        capture->stop();
    }
}

TEST_F(SystemCaptureTest, BuffersBecomeSixteenKilohertzChunksWithTheirRms) {
    // Set before the start, which reads the tap's format and makes the converter for it. The
    // buffers pushed below must have this same format or they are dropped.
    system->set_tap_format({48000, 2});
    auto capture = started();
    // Stereo 0.5/0.5 mixed down is 0.5; after the resampler settles every chunk is flat.
    std::size_t samples = 0;
    for (int i = 0; i < 20; ++i) push(4800, 0.5f, {48000, 2});
    auto events = drain(*capture);
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
        EXPECT_FALSE(e.error);
        samples += e.chunk.samples.size();
    }
    // 2 s of input at 48 kHz, less the resampler's delay.
    EXPECT_GT(samples, 30000u);
    // 20 buffers of 4800 frames are 96000 frames, and 48000 to 16000 Hz divides by 3, so 32000
    // samples is the most that can come out.
    EXPECT_LE(samples, 32000u);
    const auto& last = events.back().chunk;
    // Only the last chunk is compared, because the first ones still hold the resampler's rise from
    // silence to 0.5.
    for (float s : last.samples) EXPECT_NEAR(s, 0.5f, 1e-3f);
    EXPECT_NEAR(last.rms, 0.5f, 1e-3f);
    capture->stop();
}

TEST_F(SystemCaptureTest, TheFirstBufferIsDescribedOncePerStartAndRebuild) {
    auto capture = started();
    // These values are exact in binary, so the four printed decimals don't depend on rounding.
    std::vector<float> three = {0.125f, -0.25f, 0.5f};
    system->push_io(AudioBuffer{three.data(), 3, {48000, 1}});
    push(4800, 0.1f);
    ASSERT_EQ(log->count("system tap first callback:"), 1u);
    const std::string diagnostic = log->starting("system tap first callback:")[0].text;
    // The frame length of 3 shows that the first buffer was described and not the one of 4800
    // frames pushed after it.
    EXPECT_EQ(diagnostic,
              "system tap first callback:\n  source format: <1 ch, 48000 Hz, Float32, interleaved>\n  isInterleaved: 0\n"
              "  channelCount: 1\n  sampleRate: 48000.000000\n  ASBD.mFormatID: 1819304813\n  ASBD.mFormatFlags: 9\n"
              "  ASBD.mBytesPerFrame: 4\n  ASBD.mBytesPerPacket: 4\n  ASBD.mFramesPerPacket: 1\n"
              "  ASBD.mBitsPerChannel: 32\n  inBuffer.frameLength: 3");
    EXPECT_EQ(log->starting("first samples: ")[0].text, "first samples: [0.1250, -0.2500, 0.5000]");
    EXPECT_EQ(log->count("first samples: "), 1u);

    system->change_default_output(ids::headset);
    // Without this wait the next buffer could still reach the old aggregate, whose first buffer
    // has already been described.
    ASSERT_TRUE(log->wait_for("aggregate rebuilt around output headset"));
    std::vector<float> none;
    system->push_io(AudioBuffer{none.data(), 0, {48000, 1}});
    EXPECT_EQ(log->count("system tap first callback:"), 2u);
    EXPECT_EQ(log->starting("first samples: ").back().text, "first samples: []");
    capture->stop();
}

TEST_F(SystemCaptureTest, EightSamplesAtMostAreLoggedAndAnEmptyBufferYieldsNothing) {
    auto capture = started();
    std::vector<float> empty;
    // An empty buffer still counts as the first one and is described, but it gives no chunk.
    system->push_io(AudioBuffer{empty.data(), 0, {48000, 1}});
    EXPECT_EQ(log->starting("first samples: ").at(0).text, "first samples: []");
    EXPECT_EQ(capture->events().buffered(), 0u);
    capture->stop();

    auto again = started();
    std::vector<float> many(20, 1.0f);
    system->push_io(AudioBuffer{many.data(), 20, {48000, 1}});
    // The recorder still holds the line of the first capture, so the last entry is the one to
    // check. Of the 20 samples 8 are printed.
    EXPECT_EQ(log->starting("first samples: ").back().text,
              "first samples: [1.0000, 1.0000, 1.0000, 1.0000, 1.0000, 1.0000, 1.0000, 1.0000]");
    again->stop();
}

TEST_F(SystemCaptureTest, AConversionErrorSkipsOneBufferAndTheNextIsConverted) {
    auto capture = started();
    for (int i = 0; i < 5; ++i) push(4800, 0.2f);  // let the resampler fill
    // Empties the buffer, so that the counts below include only what comes after the injected
    // failures.
    drain(*capture);
    // The next two conversions fail and those after them work again. Each failure costs its own
    // buffer and logs its own line, while the capture runs on.
    system->fail_conversions(2, "bad data");
    push(4800, 0.2f);
    push(4800, 0.2f);
    EXPECT_EQ(capture->events().buffered(), 0u);
    auto errors = log->starting("conversion error: ");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].text, "conversion error: bad data");
    EXPECT_EQ(errors[0].level, LogLevel::error);
    system->fail_conversions(1, std::nullopt);  // no reason: nothing logged
    push(4800, 0.2f);
    EXPECT_EQ(log->count("conversion error: "), 2u);
    push(4800, 0.2f);
    // Of the four buffers since the last pair of failures was set up and used, only this one was
    // converted; one buffer of 100 ms gives one chunk.
    EXPECT_EQ(capture->events().buffered(), 1u);
    capture->stop();
}

TEST_F(SystemCaptureTest, ABufferInAnotherFormatIsDropped) {
    auto capture = started();
    push(4800, 0.2f, {44100, 1});
    // The format is checked before the first-buffer description, so a dropped buffer doesn't use
    // up the one description of this start.
    EXPECT_EQ(log->count("system tap first callback:"), 0u);
    EXPECT_EQ(capture->events().buffered(), 0u);
    capture->stop();
}

TEST_F(SystemCaptureTest, AChangedDefaultOutputRebuildsAroundTheNewDeviceKeepingTheTap) {
    // Added before the start so that the later switch finds it. The built-in speakers stay present
    // and become the clock of the Bluetooth aggregate.
    system->add_device({ids::bluetooth, "bt", "BT", 0, 1, TRANSPORT_BLUETOOTH, 0});
    auto capture = started();
    const auto first = system->aggregates()[0];
    system->change_default_output(ids::bluetooth);
    ASSERT_TRUE(log->wait_for("aggregate rebuilt around output bt"));
    EXPECT_EQ(log->count("rebuilding aggregate for new default output"), 1u);
    const auto calls = system->calls();
    // The first five calls belong to the start. The old aggregate is gone completely before the
    // new one is made, and neither the tap nor the listener is touched.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 5, calls.end()),
              (std::vector<std::string>{"device_stop 101", "destroy_io_proc 101", "destroy_aggregate 101",
                                        "create_aggregate 102", "create_io_proc 102", "device_start 102"}));
    const auto second = system->aggregates()[1];
    EXPECT_NE(second.uid, first.uid);
    EXPECT_EQ(second.taps[0].uid, first.taps[0].uid);
    EXPECT_EQ(second.master, "bt");
    EXPECT_EQ(second.clock, "spk");
    // Exactly one block runs after the switch; a leftover one would deliver the same sound twice.
    EXPECT_EQ(system->running_io(), 1u);

    // Two changes in a row: two rebuilds, one after the other.
    system->change_default_output(ids::headset);
    system->change_default_output(ids::speakers);
    // Waits for three lines in total: one from the Bluetooth switch and two from the changes just
    // made. The second change may arrive while the first is still being handled, and neither is
    // merged or lost.
    ASSERT_TRUE(log->wait_for("aggregate rebuilt around output ", 3));
    EXPECT_EQ(log->count("rebuilding aggregate for new default output"), 3u);
    EXPECT_EQ(log->starting("aggregate rebuilt around output ").back().text, "aggregate rebuilt around output spk");
    EXPECT_EQ(system->running_io(), 1u);

    // Buffers keep flowing, converted by the same converter.
    for (int i = 0; i < 5; ++i) push(4800, 0.3f);
    EXPECT_GT(capture->events().buffered(), 0u);
    capture->stop();
    // The tap made at the start has served all three rebuilds and is destroyed last, after the
    // aggregate that uses it.
    EXPECT_EQ(system->calls().back(), "destroy_tap 100");
}

// The listener goes in after the output is chosen; a change in between
// raises no notification of its own.
TEST_F(SystemCaptureTest, ADefaultChangedBeforeTheListenerIsInstalledIsStillFollowed) {
    system->before("add_listener", [&] { system->change_default_output(ids::headset); });
    auto capture = started();
    ASSERT_TRUE(log->wait_for("aggregate rebuilt around output headset"));
    EXPECT_EQ(system->aggregates().front().master, "spk");
    EXPECT_EQ(system->aggregates().back().master, "headset");
    EXPECT_EQ(system->running_io(), 1u);
    EXPECT_EQ(push(4800, 0.2f), 1u);
    capture->stop();
    // Once, and not at all without a change (stop runs after queued rebuilds).
    EXPECT_EQ(log->count("rebuilding aggregate for new default output"), 1u);
    auto unchanged = started();
    unchanged->stop();
    EXPECT_EQ(log->count("rebuilding aggregate for new default output"), 1u);
}

TEST_F(SystemCaptureTest, ALostServerIsLoggedAndItsReturnRebuildsAroundTheDefaultOutput) {
    auto capture = started();
    EXPECT_EQ(push(4800, 0.2f), 1u);
    system->lose_server("the input stream ended: Connection terminated");
    ASSERT_TRUE(log->wait_for("system capture stalled"));
    const auto lost = log->starting("system capture input lost: ");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].text, "system capture input lost: the input stream ended: Connection terminated");
    EXPECT_EQ(lost[0].level, LogLevel::error);
    auto calls = system->calls();
    const auto at = std::find(calls.begin(), calls.end(), "server lost");
    ASSERT_NE(at, calls.end());
    EXPECT_EQ(std::vector<std::string>(at + 1, calls.end()),
              (std::vector<std::string>{"device_stop 101", "destroy_io_proc 101", "destroy_aggregate 101"}));
    EXPECT_EQ(push(4800, 0.2f), 0u);

    // It comes back with another default output.
    system->set_default_output(ids::headset);
    system->restore_server();
    ASSERT_TRUE(log->wait_for("aggregate rebuilt around output headset"));
    EXPECT_EQ(system->aggregates().back().taps[0].uid, system->aggregates().front().taps[0].uid);
    EXPECT_EQ(push(4800, 0.2f), 1u);
    capture->stop();
    EXPECT_EQ(system->calls().back(), "destroy_tap 100");
    EXPECT_EQ(system->running_io(), 0u);
}

TEST_F(SystemCaptureTest, StopDuringAServerOutageFreesTheTapAndTheReturnReachesNothing) {
    auto capture = started();
    system->lose_server("gone");
    ASSERT_TRUE(log->wait_for("system capture input lost: gone"));
    capture->stop();
    // Each object once, whether the stall came before the stop or not.
    for (const char* call : {"destroy_io_proc 101", "destroy_aggregate 101", "destroy_tap 100", "remove_listener"})
        EXPECT_EQ(system->count(call), 1u) << call;
    EXPECT_EQ(system->calls().back(), "destroy_tap 100");
    EXPECT_EQ(system->listeners(), 0u);
    system->restore_server();
    EXPECT_EQ(log->count("rebuilding aggregate"), 0u);
    EXPECT_EQ(system->count("create_aggregate 102"), 0u);
}

TEST_F(SystemCaptureTest, AFailedRebuildStallsUntilALaterChangeSucceeds) {
    using E = SystemCaptureError;
    struct Case {
        const char* what;
        const char* call;
        SystemCaptureError error;
    };
    // One case for each step of a rebuild that can fail. The error has the same kind and code as
    // the same failure in start(), but it is only logged, as no caller is there to receive it.
    for (const Case& c : {Case{"output", "default_output", {E::defaultOutputUnavailable, 4}},
                          Case{"aggregate", "create_aggregate", {E::aggregateDeviceCreationFailed, 4}},
                          Case{"io proc", "create_io_proc", {E::ioProcCreationFailed, 4}},
                          Case{"start", "device_start", {E::startFailed, 4}}}) {
        SCOPED_TRACE(c.what);
        // With a shared recorder the waits below would be satisfied at once by the lines of an
        // earlier case.
        auto recorder = LogRecorder::install();
        auto capture = started();
        // Set after the start has succeeded, so the failure hits the rebuild alone.
        system->fail(c.call, 4);
        system->change_default_output(ids::headset);
        ASSERT_TRUE(recorder->wait_for("rebuild aggregate failed: "));
        auto failed = recorder->starting("rebuild aggregate failed: ");
        EXPECT_EQ(failed[0].text, "rebuild aggregate failed: " + c.error.describe());
        EXPECT_EQ(failed[0].level, LogLevel::error);
        EXPECT_EQ(system->running_io(), 0u);
        // No IO block is left after the failure, so the buffer reaches nobody and the stream stays
        // open but silent.
        EXPECT_EQ(push(4800, 0.2f), 0u);

        system->clear_failure(c.call);
        // This change is what triggers the new attempt. It works because the tap and the listener
        // outlive a failed rebuild.
        system->change_default_output(ids::speakers);
        ASSERT_TRUE(recorder->wait_for("aggregate rebuilt around output spk"));
        EXPECT_EQ(system->running_io(), 1u);
        capture->stop();
        EXPECT_EQ(system->running_io(), 0u);
    }
}

TEST_F(SystemCaptureTest, StopInAStalledCaptureDestroysOnlyTheTap) {
    auto capture = started();
    system->fail("create_aggregate", 4);
    system->change_default_output(ids::headset);
    ASSERT_TRUE(log->wait_for("rebuild aggregate failed: "));
    const std::size_t before = system->calls().size();
    capture->stop();
    const auto calls = system->calls();
    // The failed rebuild had already destroyed the old aggregate, so stop() must not try to
    // destroy it again: only the listener and the tap remain.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
              (std::vector<std::string>{"remove_listener", "destroy_tap 100"}));
}

TEST_F(SystemCaptureTest, StopTearsDownInOrderAndAgainDoesNothingButLog) {
    auto capture = started();
    push(4800, 0.2f);
    const std::size_t before = system->calls().size();
    capture->stop();
    auto calls = system->calls();
    // The listener goes first, so that no new rebuild is started during the teardown; the rest is
    // undone in the reverse order of its creation.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
              (std::vector<std::string>{"remove_listener", "device_stop 101", "destroy_io_proc 101",
                                        "destroy_aggregate 101", "destroy_tap 100"}));
    capture->stop();
    // The second stop finds nothing left to destroy. Only its log line is repeated.
    EXPECT_EQ(system->calls().size(), calls.size());
    EXPECT_EQ(log->count("system capture stopped"), 2u);
    // A later change of the default output reaches nothing.
    system->change_default_output(ids::headset);
    // With the listener gone, the change just made can't start a rebuild that would create devices
    // for a stopped capture.
    EXPECT_EQ(system->listeners(), 0u);
    EXPECT_EQ(log->count("rebuilding aggregate"), 0u);
}

TEST_F(SystemCaptureTest, AListenerThatCannotBeInstalledLeavesTheCaptureRunning) {
    // The failure is logged with its code and start() still reports success, so audio flows from
    // the output that was current at the start.
    system->fail("add_listener", 12);
    auto capture = started();
    auto lines = log->starting("could not install default-output listener: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "could not install default-output listener: 12");
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(push(4800, 0.1f), 1u);
    capture->stop();
    // A listener that was never installed must not be removed either.
    EXPECT_EQ(system->count("remove_listener"), 0u);
}

TEST_F(SystemCaptureTest, ASlowConsumerKeepsTheNewestSixtyFourChunks) {
    auto capture = started();
    for (int i = 0; i < 80; ++i) push(4800, 0.01f * float(i % 50));
    // The 80 buffers arrive with no reader. The stream doesn't hold up the IO side; it drops what
    // exceeds the limit, so memory stays bounded.
    EXPECT_EQ(capture->events().buffered(), EVENT_BUFFER_LIMIT);
    capture->stop();
    // What was buffered is still delivered after the stop, then the stream ends.
    std::size_t delivered = 0;
    while (capture->events().next(std::stop_token{})) ++delivered;
    EXPECT_EQ(delivered, EVENT_BUFFER_LIMIT);
}

TEST_F(SystemCaptureTest, DestroyingARunningCaptureDestroysItsObjects) {
    {
        // The only owner goes out of scope here without a call to stop(), so the destructor has to
        // do the teardown.
        auto capture = started();
    }
    const auto calls = system->calls();
    // Only the last four calls are compared: the same order as in stop(), with the tap at the end.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
              (std::vector<std::string>{"device_stop 101", "destroy_io_proc 101", "destroy_aggregate 101",
                                        "destroy_tap 100"}));
}

}  // namespace
