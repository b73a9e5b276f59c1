// The entry points and capture tasks on the scripted system: what reaches
// the callback, in which order the lanes report failures, and what
// cancellation through stop_capture cuts off.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "callback_recorder.h"
#include "capture.h"
#include "capture_task.h"
#include "scripted_fixture.h"

using namespace capture;

namespace {

constexpr auto BOUND = std::chrono::seconds(60);

class CaptureTaskTest : public ScriptedTest {
protected:
    void SetUp() override {
        ScriptedTest::SetUp();
        timeline().reset();
        // The Timeline is a static object, so the shared pointer gets a deleter that does nothing.
        // Setting it after the base SetUp makes this the sink in force when the test body runs.
        set_log_sink(std::shared_ptr<LogSink>(&timeline(), [](LogSink*) {}));
    }
    void TearDown() override {
        // The gate opens first because a test that left early on a failed ASSERT may still hold a
        // callback; its task could not end, and the wait below would run into its bound.
        timeline().open_gate();
        EXPECT_TRUE(wait_tasks_ended(BOUND));
        ScriptedTest::TearDown();
    }
    static Timeline& timeline() { return Timeline::instance(); }
    // The captures share one callback, so the token is what tells their deliveries apart. The uid
    // string is only sure to live until this call returns.
    CaptureHandle* start(std::uint64_t token, std::int32_t lane, const std::string& uid = "") {
        return start_capture(token, lane, uid.c_str(), &Timeline::on_samples);
    }
    std::size_t push_io(std::uint32_t frames, float value) {
        auto samples = audio(frames, 1, value);
        return system->push_io(AudioBuffer{samples.data(), frames, {48000, 1}});
    }
    std::size_t push_mic(std::uint32_t frames, float value) {
        auto samples = audio(frames, 1, value);
        return system->push_mic(AudioBuffer{samples.data(), frames, {48000, 1}});
    }
};

TEST_F(CaptureTaskTest, ComputerAudioChunksReachTheCallbackOnTheTaskUntilStopped) {
    CaptureHandle* handle = start(5, 0, "ignored");
    // start_capture can return before the device runs, so the test waits for the device before it
    // pushes audio.
    ASSERT_TRUE(system->wait_for_call("device_start 101"));
    for (int i = 0; i < 4; ++i) push_io(4800, 0.2f);
    ASSERT_TRUE(timeline().wait_deliveries(1));
    stop_capture(handle);
    ASSERT_TRUE(wait_tasks_ended(BOUND));
    const auto delivered = timeline().deliveries();
    for (const auto& d : delivered) {
        EXPECT_EQ(d.token, 5u);
        EXPECT_EQ(d.lane, 0);
        EXPECT_FALSE(d.null);
        EXPECT_GT(d.count, 0);
        EXPECT_NE(d.thread, std::this_thread::get_id());
    }
    // The capture was torn down: nothing more can come.
    EXPECT_EQ(system->running_io(), 0u);
    EXPECT_EQ(system->listeners(), 0u);
    EXPECT_EQ(timeline().deliveries().size(), delivered.size());
    // The stop line must be the very last entry, so a callback that arrived after the teardown
    // would show up here.
    EXPECT_EQ(timeline().entries().back(), "SystemCapture: system capture stopped");
}

// The server's loss stalls the lane and its return resumes it on the same
// capture: the session is told nothing either time.
TEST_F(CaptureTaskTest, AComputerLaneOutlivesALostServerWithoutACallback) {
    CaptureHandle* handle = start(4, 0);
    ASSERT_TRUE(system->wait_for_call("device_start 101"));
    for (int i = 0; i < 4; ++i) push_io(4800, 0.2f);
    ASSERT_TRUE(timeline().wait_deliveries(1));
    system->lose_server("gone");
    ASSERT_TRUE(system->wait_for_call("destroy_aggregate 101"));
    system->restore_server();
    ASSERT_TRUE(system->wait_for_call("device_start 102"));
    const std::size_t before = timeline().deliveries().size();
    for (int i = 0; i < 4; ++i) push_io(4800, 0.2f);
    ASSERT_TRUE(timeline().wait_deliveries(before + 1));
    stop_capture(handle);
    ASSERT_TRUE(wait_tasks_ended(BOUND));
    for (const auto& d : timeline().deliveries()) {
        EXPECT_FALSE(d.null);
        EXPECT_EQ(d.token, 4u);
    }
}

TEST_F(CaptureTaskTest, AComputerAudioStartFailureReportsNullThenStops) {
    system->fail("create_aggregate", 3);
    CaptureHandle* handle = start(6, 0);
    ASSERT_TRUE(timeline().wait_deliveries(1));
    ASSERT_TRUE(wait_tasks_ended(BOUND));
    // The task has already ended by itself, yet the handle is still passed to stop_capture, which
    // has to accept it in that state.
    stop_capture(handle);
    const auto d = timeline().deliveries();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].token, 6u);
    EXPECT_EQ(d[0].lane, 0);
    EXPECT_TRUE(d[0].null);
    EXPECT_EQ(d[0].count, 0);
    // The null callback is known to exist from the checks above, so a missing stop line gives -1
    // on the right and fails the comparison.
    EXPECT_LT(timeline().index_of("callback 6 null"), timeline().index_of("SystemCapture: system capture stopped"));
}

// The order is the reverse of the computer audio failure above: here the capture stops first and
// the null callback follows.
TEST_F(CaptureTaskTest, AMicrophoneErrorEventStopsTheCaptureBeforeReportingNull) {
    CaptureHandle* handle = start(7, 1, "headset");
    ASSERT_TRUE(system->wait_for_call("mic start"));
    // Armed only after the microphone has started, so the failure arrives as an event of a running
    // capture and not as a start error.
    system->fail_conversions(1, "overload");
    push_mic(5760, 0.2f);
    ASSERT_TRUE(timeline().wait_deliveries(1));
    ASSERT_TRUE(wait_tasks_ended(BOUND));
    stop_capture(handle);
    EXPECT_TRUE(timeline().deliveries()[0].null);
    EXPECT_LT(timeline().index_of("MicCapture: mic capture stopped"), timeline().index_of("callback 7 null"));
}

TEST_F(CaptureTaskTest, EveryMicrophoneFailureToStartIsOneNullCallbackOnItsLane) {
    struct Case {
        const char* what;
        std::function<void(ScriptedSystem&)> inject;
        const char* uid;
        std::int32_t lane;
        // When false, the number of "mic start" calls must not grow; when true, that number is not
        // checked.
        bool engine_made;
    };
    const std::vector<Case> cases = {
        {"access refused", [](auto& s) { s.set_mic_access(false); }, "usbmic", 1, false},
        {"unknown device", [](auto&) {}, "nothing", 1, true},
        {"engine start", [](auto& s) { s.mic_start_failure = "busy"; }, "usbmic", 1, true},
        {"lane 2 refused", [](auto& s) { s.set_mic_access(false); }, "usbmic", 2, false},
    };
    std::uint64_t token = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        timeline().reset();
        // Undoes what the previous case injected, because the scripted system is shared by the
        // whole loop.
        system->set_mic_access(true);
        system->mic_start_failure.reset();
        c.inject(*system);
        const std::size_t starts = system->count("mic start");
        // Tokens run 11, 12, 13, 14, so a late callback from an earlier case would show up as a
        // wrong token.
        CaptureHandle* handle = start(++token, c.lane, c.uid);
        ASSERT_TRUE(timeline().wait_deliveries(1));
        ASSERT_TRUE(wait_tasks_ended(BOUND));
        stop_capture(handle);
        const auto d = timeline().deliveries();
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].token, token);
        EXPECT_EQ(d[0].lane, c.lane);
        EXPECT_TRUE(d[0].null);
        if (!c.engine_made) {
            EXPECT_EQ(system->count("mic start"), starts);
        }
    }
}

TEST_F(CaptureTaskTest, AnyNonZeroLaneIsTheMicrophoneAndReportsItsLane) {
    CaptureHandle* handle = start(8, 2, "usbmic");
    ASSERT_TRUE(system->wait_for_call("mic start"));
    for (int i = 0; i < 3; ++i) push_mic(5760, 0.2f);
    ASSERT_TRUE(timeline().wait_deliveries(1));
    stop_capture(handle);
    ASSERT_TRUE(wait_tasks_ended(BOUND));
    for (const auto& d : timeline().deliveries()) {
        EXPECT_EQ(d.lane, 2);
        EXPECT_EQ(d.token, 8u);
    }
    // No tap call means that lane 2 did not go down the computer audio path.
    EXPECT_EQ(system->count("create_tap 100"), 0u);
}

TEST_F(CaptureTaskTest, StopRightAfterStartStartsAndStopsTheComputerCaptureSilently) {
    CaptureHandle* handle = start(9, 0);
    stop_capture(handle);
    ASSERT_TRUE(wait_tasks_ended(BOUND));
    EXPECT_TRUE(timeline().deliveries().empty());
    // Cancelling at once does not skip the start: the tap is made exactly once and destroyed
    // exactly once, with no callback in between.
    EXPECT_EQ(system->count("create_tap 100"), 1u);
    EXPECT_EQ(system->count("destroy_tap 100"), 1u);
    EXPECT_EQ(system->running_io(), 0u);
}

TEST_F(CaptureTaskTest, AccessGrantedAfterStopCreatesNoCaptureAndRefusalStillReports) {
    for (bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "granted" : "refused");
        timeline().reset();
        system->set_mic_access(std::nullopt);  // the answer waits
        // The call counts are not reset with the timeline, so each round waits for one request
        // more than it found.
        const std::size_t asked = system->count("mic access");
        CaptureHandle* handle = start(20, 1, "usbmic");
        ASSERT_TRUE(system->wait_mic_access_requested(asked + 1));
        stop_capture(handle);
        system->answer_mic_access(granted);
        ASSERT_TRUE(wait_tasks_ended(BOUND));
        EXPECT_EQ(system->count("mic start"), 0u);
        const auto d = timeline().deliveries();
        // A stop hides a grant but not a refusal: the null callback still comes although the
        // capture was cancelled while the answer was pending.
        if (granted) {
            EXPECT_TRUE(d.empty());
        } else {
            ASSERT_EQ(d.size(), 1u);
            EXPECT_EQ(d[0].token, 20u);
            EXPECT_TRUE(d[0].null);
        }
    }
}

TEST_F(CaptureTaskTest, ChunksBufferedWhenCancelledNeverArriveButTheRunningOneCompletes) {
    for (std::int32_t lane : {0, 1}) {
        SCOPED_TRACE(lane);
        timeline().reset();
        CaptureHandle* handle = start(30 + lane, lane, "usbmic");
        ASSERT_TRUE(lane == 0 ? system->wait_for_call("device_start 101") : system->wait_for_call("mic start"));
        // Closed once the capture runs but before any audio is pushed, so the very first callback
        // is the one held.
        timeline().close_gate();
        auto push = [&] { lane == 0 ? push_io(4800, 0.2f) : push_mic(5760, 0.2f); };
        for (int i = 0; i < 3; ++i) push();
        ASSERT_TRUE(timeline().wait_inside());
        for (int i = 0; i < 10; ++i) push();  // buffered behind the held callback
        stop_capture(handle);                 // returns while the callback is held
        // The gate must open before the wait below, since the held callback keeps its task from
        // ending.
        timeline().open_gate();
        ASSERT_TRUE(wait_tasks_ended(BOUND));
        // Of 13 pushed buffers only the chunk already inside the callback is recorded; what was
        // buffered behind it is dropped.
        EXPECT_EQ(timeline().deliveries().size(), 1u);
    }
}

TEST_F(CaptureTaskTest, AnErrorEventBufferedWhenCancelledMakesNoNullCallback) {
    CaptureHandle* handle = start(35, 1, "usbmic");
    ASSERT_TRUE(system->wait_for_call("mic start"));
    timeline().close_gate();
    for (int i = 0; i < 3; ++i) push_mic(5760, 0.2f);
    ASSERT_TRUE(timeline().wait_inside());
    // Armed only while a callback is held, so the first event the task took was samples and the
    // error has to queue behind it.
    system->fail_conversions(1, "overload");
    push_mic(5760, 0.2f);  // an error event waits behind the held callback
    stop_capture(handle);
    timeline().open_gate();
    ASSERT_TRUE(wait_tasks_ended(BOUND));
    const auto d = timeline().deliveries();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_FALSE(d[0].null);
}

TEST_F(CaptureTaskTest, TheUidIsCopiedSoTheCallerMayFreeItAtOnce) {
    auto uid = std::make_unique<std::string>("headset");
    CaptureHandle* handle = start_capture(40, 1, uid->c_str(), &Timeline::on_samples);
    // The new text has the same length as "headset", so it overwrites the characters in place. A
    // task that kept the caller's pointer would read the wrong uid and not select device 12.
    uid->assign("xxxxxxx");
    uid.reset();
    ASSERT_TRUE(system->wait_for_call("mic start"));
    EXPECT_EQ(system->count("mic select 12"), 1u);
    // No wait is needed here, because TearDown waits for the task to end.
    stop_capture(handle);
}

}  // namespace
