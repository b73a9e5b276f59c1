#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "session.h"
#include "support/pipeline_fixture.h"

using namespace sonaline;
using Calls = std::vector<std::string>;

namespace {

// The guard is a temporary, so the lock is given up as soon as the answer is known.
bool has_session() { return SESSION.lock().slot().has_value(); }

}  // namespace

using SessionCommands = PipelineTest;

TEST_F(SessionCommands, StartHandsItsWorkerTheDirectories) {
    // Both directories are set before start, which hands them on to the worker. The recognizer's
    // models come from the resources; the translator's model comes from the data directory, with
    // the language pair in its name, and its runtime again from the resources.
    app.resources = std::filesystem::path("/r/Resources");
    app.data = std::filesystem::path("/d/com.auralyne.desktop");
    auto channel = start_session(11, false, Languages{Language::zh, Language::en});
    ASSERT_TRUE(source(11, 0, 1, "system").ok());
    // 35 frames are too few for a partial, so one final job reaches the worker.
    capture().deliver(0, frames(10, 0.1f) + frames(25, 0.0f));
    ASSERT_TRUE(channel->wait_for(2));
    EXPECT_EQ(speech().recognizer_dirs(), (std::vector<std::filesystem::path>{"/r/Resources/models"}));
    EXPECT_EQ(speech().translator_events(),
              (std::vector<std::string>{"verify /d/com.auralyne.desktop/models/opus-mt-zh-en",
                                        "load /d/com.auralyne.desktop/models/opus-mt-zh-en runtime /r/Resources/models"}));
    ASSERT_EQ(channel->messages().size(), 2u);
    // rfind with position 0 tests whether the message begins with this text.
    EXPECT_EQ(channel->messages()[1].rfind(R"({"session":11,"token":1,"source":"system")", 0), 0u);
}

// start has to find both directories before it touches the running session. A failure must neither
// stop the old capture nor replace the session.
TEST_F(SessionCommands, StartFailuresLeaveTheRunningSessionAlone) {
    start_session(1);
    ASSERT_TRUE(source(1, 0, 1, "system").ok());
    auto channel = std::make_shared<fake::RecordingChannel>();

    app.data = Error{"no data directory"};
    auto r = start(app, false, 2, {}, channel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no data directory");

    // Made valid again, so the next error can only come from the resources.
    app.data = std::filesystem::path("/d");
    app.resources = Error{"no resources"};
    r = start(app, false, 2, {}, channel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no resources");

    auto guard = SESSION.lock();
    ASSERT_TRUE(guard.slot());
    EXPECT_EQ(guard.slot()->session_id, 1u);
    EXPECT_TRUE(guard.slot()->captures[0]);
    EXPECT_EQ(capture().calls(), (Calls{"start 0 1 0 system"}));
}

// A stale request answers ok and does nothing. The log reads "start", capture number, token, lane,
// uid; captures are numbered in the order they start, so "stop 0" names a capture and not a lane.
TEST_F(SessionCommands, SourceStartsOnlyForNewerTokens) {
    start_session(5);
    EXPECT_TRUE(source(5, 1, 0, "mic-a").ok());  // tokens start at 0: stale
    EXPECT_TRUE(capture().calls().empty());
    EXPECT_TRUE(source(5, 1, 1, "mic-a").ok());
    EXPECT_TRUE(source(5, 1, 1, "mic-b").ok());  // same token again: stale
    EXPECT_TRUE(source(4, 1, 9, "mic-b").ok());  // another session: stale
    EXPECT_EQ(capture().calls(), (Calls{"start 0 1 1 mic-a"}));
    EXPECT_FALSE(capture().captures()[0].stopped);

    EXPECT_TRUE(source(5, 1, 2, "mic-b").ok());
    // The old capture is stopped before its successor starts.
    EXPECT_EQ(capture().calls(), (Calls{"start 0 1 1 mic-a", "stop 0", "start 1 2 1 mic-b"}));
}

TEST_F(SessionCommands, SourceWithoutUidSwitchesTheLaneOff) {
    auto channel = start_session(5, true);
    ASSERT_TRUE(source(5, 0, 1, "system").ok());
    ASSERT_TRUE(source(5, 1, 1, "mic").ok());
    speech().set_gate(false);  // before the jobs are queued, or the worker may publish one
    {
        // The block's guard is gone before source runs, since source works on the same session.
        auto guard = SESSION.lock();
        Session& s = *guard.slot();
        s.lines[0] = CaptionRow{1000000, 320, "old", std::nullopt, false};
        s.lines[1] = CaptionRow{1000001, 320, "kept", std::nullopt, false};
        queue_job(s, SpeechJob{0, std::vector<float>(320), 0, false});
        queue_job(s, SpeechJob{1, std::vector<float>(320), 0, false});
        s.lanes[0].segment_id = 4;
        s.lanes[0].pending.assign(10, 0.1f);
    }
    // Tokens need only grow, so going from 1 to 3 is fine. The token is recorded even though no
    // capture starts.
    ASSERT_TRUE(source(5, 0, 3, std::nullopt).ok());

    auto guard = SESSION.lock();
    Session& s = *guard.slot();
    EXPECT_FALSE(s.captures[0]);
    EXPECT_EQ(s.tokens[0], 3u);
    EXPECT_FALSE(s.lines[0]);
    EXPECT_TRUE(s.lines[1]);
    EXPECT_FALSE(has_lane_job(s, 0));
    // A source change starts the lane's numbering over, whereas a language change moves it on by
    // one.
    EXPECT_EQ(s.lanes[0].segment_id, 0u);
    EXPECT_TRUE(s.lanes[0].pending.empty());
    auto calls = capture().calls();
    ASSERT_GE(calls.size(), 2u);
    // The capture stops first, then the panel is redrawn with the other lane's line alone.
    EXPECT_EQ(calls[calls.size() - 2], "stop 0");
    EXPECT_EQ(calls.back(),
              R"(overlay [null,{"id":1000001,"rev":320,"text":"kept","translation":null,"final":false}])");
    EXPECT_TRUE(channel->messages().empty());  // source sends no caption event
}

TEST_F(SessionCommands, SourceArgumentErrorsAnswerEvenWithoutASession) {
    struct Case {
        std::uint64_t lane;
        std::optional<std::string> uid;
        std::string error;
    };
    // UINT64_MAX read as a signed number would be -1 and pass a plain "less than 2" test. The
    // strings are given an explicit length, as they would otherwise end at their first nul byte;
    // the reported position counts from zero.
    const Case cases[] = {
        {2, "system", "Unknown source"},
        {UINT64_MAX, std::nullopt, "Unknown source"},
        {1, std::string("ab\0cd", 5), "nul byte found in provided data at position: 2"},
        {0, std::string("\0", 1), "nul byte found in provided data at position: 0"},
    };
    for (const auto& c : cases) {
        auto r = source(99, c.lane, 1, c.uid);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    start_session(1);
    auto r = source(99, 1, 5, std::string("ab\0", 3));  // stale id, still checked
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "nul byte found in provided data at position: 2");
    EXPECT_TRUE(capture().calls().empty());
}

TEST_F(SessionCommands, LanguagesResetsOnlyOnARealChange) {
    speech().set_load_gate(false);  // keep queued jobs where they are
    start_session(3, true, Languages{Language::en, Language::zh});
    ASSERT_TRUE(source(3, 0, 1, "system").ok());
    // Gives both lanes different segment ids and leaves a line and a queued job, so that a reset
    // shows in each of them.
    auto set_state = [] {
        auto guard = SESSION.lock();
        Session& s = *guard.slot();
        s.lines[0] = CaptionRow{1, 2, "x", std::nullopt, true};
        s.lanes[0].segment_id = 6;
        s.lanes[1].segment_id = 2;
        queue_job(s, SpeechJob{0, std::vector<float>(320), 6, false});
    };
    set_state();

    languages(3, Languages{Language::en, Language::zh});  // unchanged
    languages(2, Languages{Language::zh, std::nullopt});  // stale id
    {
        auto guard = SESSION.lock();
        Session& s = *guard.slot();
        EXPECT_EQ(s.epoch, 0u);
        EXPECT_TRUE(s.lines[0]);
        EXPECT_EQ(s.lanes[0].segment_id, 6u);
        EXPECT_EQ(s.jobs.size(), 1u);
    }
    // Counted here so that the check below sees just the one panel update of the real change.
    const auto overlays_before = capture().overlays().size();

    languages(3, Languages{Language::en, std::nullopt});  // only the target switched off
    auto guard = SESSION.lock();
    Session& s = *guard.slot();
    EXPECT_EQ(s.epoch, 1u);
    EXPECT_EQ(s.pair, (Languages{Language::en, std::nullopt}));
    EXPECT_FALSE(s.lines[0]);
    EXPECT_TRUE(s.jobs.empty());
    // Both lanes move on by one, 6 to 7 and 2 to 3, though only lane 0 had a line and a job. Token
    // and capture stay as they were, so it is the segment id that sets later utterances apart from
    // the dropped ones.
    EXPECT_EQ(s.lanes[0].segment_id, 7u);
    EXPECT_EQ(s.lanes[1].segment_id, 3u);
    EXPECT_EQ(s.tokens[0], 1u);
    EXPECT_TRUE(s.captures[0]);
    auto overlays = capture().overlays();
    ASSERT_EQ(overlays.size(), overlays_before + 1);
    EXPECT_EQ(overlays.back(), "[null,null]");
}

// Hiding sends [null,null] to the panel although the session has a line, and the setting is
// remembered in overlay_enabled.
TEST_F(SessionCommands, OverlayShowsOrHidesTheCurrentLines) {
    overlay(true);  // no session: nothing at all
    EXPECT_TRUE(capture().calls().empty());

    start_session(8, false);
    {
        auto guard = SESSION.lock();
        guard.slot()->lines[0] = CaptionRow{1, 2, "now", std::nullopt, false};
    }
    overlay(true);
    overlay(false);
    EXPECT_EQ(capture().overlays(),
              (Calls{R"([{"id":1,"rev":2,"text":"now","translation":null,"final":false},null])",
                     "[null,null]"}));
    EXPECT_FALSE(SESSION.lock().slot()->overlay_enabled);
}

TEST_F(SessionCommands, StopHidesAnEnabledPanelAndStopsBothLanesInOrder) {
    start_session(1, true);
    // Lane 1 is started first and so gets capture 0. The expected "stop 1", "stop 0" is therefore
    // lane 0 followed by lane 1, after the panel has been hidden.
    ASSERT_TRUE(source(1, 1, 1, "mic").ok());
    ASSERT_TRUE(source(1, 0, 1, "system").ok());
    stop();
    EXPECT_FALSE(has_session());
    auto calls = capture().calls();
    Calls tail(calls.end() - 3, calls.end());
    EXPECT_EQ(tail, (Calls{"overlay [null,null]", "stop 1", "stop 0"}));
    stop();  // the second does nothing
    EXPECT_EQ(capture().calls().size(), calls.size());
    // The worker ends on its own thread some time after stop returns, hence the wait before the
    // count.
    ASSERT_TRUE(speech().wait_all_ended());
    EXPECT_EQ(speech().ended(), 1);
}

TEST_F(SessionCommands, StopWithThePanelDisabledLeavesThePanelAlone) {
    start_session(1, false);
    ASSERT_TRUE(source(1, 0, 1, "system").ok());
    stop();
    // The whole log is compared, so a single panel update anywhere would fail the test.
    EXPECT_EQ(capture().calls(), (Calls{"start 0 1 0 system", "stop 0"}));
}

TEST_F(SessionCommands, StartReplacesTheSessionAndTheOldThreadEnds) {
    auto old_channel = start_session(1, true);
    ASSERT_TRUE(source(1, 0, 4, "system").ok());
    ASSERT_TRUE(source(1, 1, 4, "mic").ok());
    auto new_channel = start_session(2, false);
    EXPECT_EQ(capture().calls(),
              (Calls{"overlay [null,null]", "start 0 4 0 system", "overlay [null,null]", "start 1 4 1 mic",
                     "overlay [null,null]", "stop 0", "stop 1"}));
    {
        auto guard = SESSION.lock();
        Session& s = *guard.slot();
        EXPECT_EQ(s.session_id, 2u);
        EXPECT_EQ(s.tokens, (std::array<std::uint64_t, 2>{0, 0}));
        EXPECT_FALSE(s.captures[0]);
        EXPECT_FALSE(s.overlay_enabled);
    }
    // A late chunk of the old capture carries the old token and is ignored.
    capture().deliver(0, frames(100, 0.1f));
    EXPECT_TRUE(new_channel->messages().empty());
    {
        auto guard = SESSION.lock();
        EXPECT_TRUE(guard.slot()->lanes[0].segment.empty());
    }
    // The old thread wakes, sees another id and ends; the new one keeps waiting.
    EXPECT_TRUE(speech().wait_counts(1, 1));
    EXPECT_EQ(speech().ended(), 1);
    EXPECT_EQ(speech().running(), 1);
}

TEST_F(SessionCommands, SpeechFromACaptureThreadBecomesAPublishedRow) {
    auto channel = start_session(9, true);
    ASSERT_TRUE(source(9, 1, 2, "mic").ok());
    // Capture 0 belongs to lane 1 here. 10 + 20 + 25 = 55 frames give 17600 samples, below the
    // 19200 of a partial, so one final job is made. That length returns as the row's rev and in
    // the recognized text, and the id 2000000 belongs to token 2 and segment 0.
    capture().deliver(0, frames(10, 0.0f) + frames(20, 0.1f) + frames(25, 0.0f));
    ASSERT_TRUE(speech().wait_heard(1));
    // The row is published after the job is taken.
    ASSERT_TRUE(channel->wait_for(1));
    EXPECT_EQ(channel->messages(),
              (Calls{R"({"session":9,"token":2,"source":"mic","row":{"id":2000000,"rev":17600,)"
                     R"("text":"heard 17600","translation":null,"final":true}})"}));
    EXPECT_EQ(capture().overlays().back(),
              R"([null,{"id":2000000,"rev":17600,"text":"heard 17600","translation":null,"final":true}])");
}
