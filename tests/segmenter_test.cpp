/*
 * Checks how audio is cut into utterances and speech jobs, at two levels. The first tests pass
 * 320-sample frames straight to process_frame on a bare Lane and look at its counters and the jobs
 * it appends. The OnSamplesTest cases go through on_samples and the global session, which adds the
 * token checks, the pending remainder of a frame, failure reports and the replacing of queued
 * jobs. There the speech worker is held back, so the queue can be read as the segmenter left it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "segmenter.h"
#include "support/pipeline_fixture.h"

using namespace sonaline;

namespace {

// The energy is the mean of the squares, so 0.1 gives about 0.01, far above the threshold near
// 9e-6.
constexpr float SPEECH = 0.1f;
constexpr float QUIET = 0.0f;

// Feeds whole frames straight through the frame procedure.
std::vector<SpeechJob> feed(Lane& lane, const std::vector<float>& samples) {
    // A tail shorter than 320 samples is dropped here; on_samples would keep it as pending.
    std::vector<SpeechJob> jobs;
    for (std::size_t i = 0; i + 320 <= samples.size(); i += 320) process_frame(lane, 0, &samples[i], jobs);
    return jobs;
}

}  // namespace

TEST(FrameEnergy, ThresholdIsStrictAndSummedInFloat) {
    struct Case {
        float sample;
        bool speech;
    };
    const Case cases[] = {
        {0.003f, true},      // about 9.0000085e-6 in sequential float arithmetic
        {0.0029999f, false}, // about 8.9994e-6
        {0.0f, false},
        {std::numeric_limits<float>::infinity(), true},
    };
    for (const auto& c : cases) {
        std::vector<float> frame(320, c.sample);
        EXPECT_EQ(frame_energy(frame.data()) > SPEECH_THRESHOLD, c.speech) << c.sample;
    }
    std::vector<float> frame(320, 0.003f);
    // The exact mean is about 9.0000002e-6. The sum in float drifts some 8.3e-12 above it, while
    // EXPECT_FLOAT_EQ allows 4 ULP, about 3.6e-12 here, so a sum kept in double would fail.
    EXPECT_FLOAT_EQ(frame_energy(frame.data()), 9.0000085e-6f);
}

// A comparison with NaN is false, so the frame does not count as speech. Three speech frames go
// first to open the utterance in which the silence is counted.
TEST(FrameProcedure, NanFrameIsSilenceButKeepsItsSamples) {
    Lane lane;
    auto samples = frames(1, SPEECH);
    samples[5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(frame_energy(samples.data())));
    feed(lane, frames(3, SPEECH) + samples);
    EXPECT_EQ(lane.speech, 3u * 320);
    EXPECT_EQ(lane.silence, 320u);
    ASSERT_EQ(lane.segment.size(), 4u * 320);
    EXPECT_TRUE(std::isnan(lane.segment[3 * 320 + 5]));
}

TEST(FrameProcedure, SevenSecondsOfSpeechAfterSilence) {
    Lane lane;
    EXPECT_TRUE(feed(lane, frames(40, QUIET)).empty());
    EXPECT_EQ(lane.segment.size(), PREROLL_SAMPLES);  // pre-roll never grows past 10 frames

    // 10 pre-roll frames and 340 speech frames make 350 * 320 = 112000 samples, exactly the
    // maximum. Partials come every 19200 samples up to 96000; the next would be at 115200, so the
    // final job at the maximum comes first.
    auto jobs = feed(lane, frames(340, SPEECH));
    std::vector<std::size_t> sizes;
    for (const auto& job : jobs) {
        sizes.push_back(job.samples.size());
        EXPECT_EQ(job.segment_id, 0u);
        EXPECT_EQ(job.final, job.samples.size() == MAX_SEGMENT_SAMPLES);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{19200, 38400, 57600, 76800, 96000, 112000}));
    EXPECT_EQ(lane.segment_id, 1u);
    EXPECT_TRUE(lane.segment.empty());

    // Speech that goes on opens a new utterance at once, without pre-roll.
    feed(lane, frames(1, SPEECH));
    EXPECT_EQ(lane.segment.size(), 320u);
    EXPECT_EQ(lane.speech, 320u);
}

// Six speech frames are 1920 samples and seven are 2240; the minimum lies between. The utterance
// that is too short is dropped without a job but still uses up its segment id. Neither case
// reaches the 60 frames of a partial.
TEST(FrameProcedure, SevenSpeechFramesMakeAnUtteranceSixDoNot) {
    struct Case {
        std::size_t speech_frames;
        std::size_t jobs;
    };
    for (const auto& c : {Case{6, 0}, Case{7, 1}}) {
        Lane lane;
        auto jobs = feed(lane, frames(10, QUIET) + frames(c.speech_frames, SPEECH) + frames(25, QUIET));
        ASSERT_EQ(jobs.size(), c.jobs) << c.speech_frames;
        EXPECT_EQ(lane.segment_id, 1u);
        EXPECT_TRUE(lane.segment.empty());
        EXPECT_EQ(lane.speech, 0u);
        if (c.jobs) {
            EXPECT_EQ(jobs[0].samples.size(), 13440u);  // 10 + 7 + 25 frames
            EXPECT_TRUE(jobs[0].final);
        }
    }
}

TEST(FrameProcedure, TwentyFourSilentFramesPauseTheTwentyFifthEnds) {
    Lane lane;
    // The single speech frame must set the silence count back to zero, or the next 24 silent
    // frames would end the utterance early.
    EXPECT_TRUE(feed(lane, frames(10, SPEECH) + frames(24, QUIET) + frames(1, SPEECH)).empty());
    EXPECT_EQ(lane.segment_id, 0u);
    EXPECT_EQ(lane.speech, 11u * 320);

    EXPECT_TRUE(feed(lane, frames(24, QUIET)).empty());
    auto jobs = feed(lane, frames(1, QUIET));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].final);
    // These are 60 frames, or 19200 samples, the length at which a partial falls due. The last
    // frame is silent, so only the final job comes out.
    EXPECT_EQ(jobs[0].samples.size(), (10u + 24 + 1 + 25) * 320);
}

TEST(FrameProcedure, PartialWaitsForTheNextSpeechFrame) {
    Lane lane;
    // 59 frames of speech, then silence: the 60th frame is silent, so no partial yet.
    auto jobs = feed(lane, frames(59, SPEECH) + frames(3, QUIET));
    EXPECT_TRUE(jobs.empty());
    jobs = feed(lane, frames(1, SPEECH));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_FALSE(jobs[0].final);
    EXPECT_EQ(jobs[0].samples.size(), 63u * 320);
    // The mark is the real length at the time of the partial, 20160 samples, not the 19200 at
    // which it fell due.
    EXPECT_EQ(lane.last_emit, 63u * 320);
}

class OnSamplesTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        // Closed before start_session, so that the new session's worker cannot take a job before
        // the test looks.
        speech().set_load_gate(false);  // nobody takes jobs
        channel = start_session(7);
        ASSERT_TRUE(source(7, 0, 1, "system").ok());
    }
    // Returns a copy made under the lock, so a test can keep a state from before a call and
    // compare it with the one after.
    Lane lane0() {
        auto guard = SESSION.lock();
        return guard.slot()->lanes[0];
    }
    std::size_t queued() {
        auto guard = SESSION.lock();
        return guard.slot()->jobs.size();
    }
    std::shared_ptr<fake::RecordingChannel> channel;
};

TEST_F(OnSamplesTest, ChunksAreCutIntoWholeFrames) {
    std::vector<float> chunk(319, SPEECH);
    on_samples(1, 0, chunk.data(), 319);
    EXPECT_EQ(lane0().pending.size(), 319u);
    EXPECT_TRUE(lane0().segment.empty());

    // The one sample completes the pending 319 to a frame, which moves on to the segment.
    on_samples(1, 0, chunk.data(), 1);
    EXPECT_TRUE(lane0().pending.empty());
    EXPECT_EQ(lane0().segment.size(), 320u);
    EXPECT_EQ(lane0().speech, 320u);

    std::vector<float> thousand(1000, SPEECH);
    on_samples(1, 0, thousand.data(), 1000);
    // 1000 samples are three frames of 320 and a rest of 40.
    EXPECT_EQ(lane0().pending.size(), 40u);
    EXPECT_EQ(lane0().segment.size(), 4u * 320);
}

// With a buffer present, a count of zero or less is simply ignored; it is the null buffer that
// marks a failure. Token and lane are checked before either is acted on.
TEST_F(OnSamplesTest, IgnoredChunksChangeNothing) {
    std::vector<float> chunk(640, SPEECH);
    on_samples(1, 0, chunk.data(), 0);
    on_samples(1, 0, chunk.data(), -5);
    on_samples(2, 0, chunk.data(), 640);    // not the lane's token
    on_samples(1, 1, chunk.data(), 640);    // lane 1 has token 0
    on_samples(1, 1, nullptr, 0);           // stale failure report
    on_samples(1, 2, chunk.data(), 640);    // no such lane
    EXPECT_TRUE(lane0().pending.empty());
    EXPECT_TRUE(lane0().segment.empty());
    EXPECT_TRUE(channel->messages().empty());

    // The test still holds the channel, so an event sent after the stop would be seen.
    stop();
    on_samples(1, 0, nullptr, 0);
    on_samples(1, 0, chunk.data(), 640);
    EXPECT_TRUE(channel->messages().empty());
}

TEST_F(OnSamplesTest, NullSamplesReportTheLaneAndKeepItsState) {
    std::vector<float> chunk(700, SPEECH);
    // 700 samples are two frames and a rest of 60, so both segment and pending hold something that
    // a wrong reset would lose.
    on_samples(1, 0, chunk.data(), 700);
    const Lane before = lane0();
    const std::string report =
        R"({"session":7,"token":1,"source":"system","status":"Capture unavailable. Check permissions and select the source again."})";
    // Count 0 is what a failing capture really sends; any count goes with a missing buffer.
    std::vector<std::string> expected;
    for (std::int32_t count : {0, 123, -1}) {
        SCOPED_TRACE(count);
        on_samples(1, 0, nullptr, count);
        // Each call adds one more report; equal reports are not merged.
        expected.push_back(report);
        EXPECT_EQ(channel->messages(), expected);
        const Lane after = lane0();
        EXPECT_EQ(after.pending, before.pending);
        EXPECT_EQ(after.segment, before.segment);
        EXPECT_EQ(after.speech, before.speech);
    }
}

TEST_F(OnSamplesTest, NewerJobsOfAnUtteranceReplaceQueuedOnes) {
    // Nobody takes jobs here, so the queue shows what the segmenter left in it.
    auto speech = frames(10, QUIET) + frames(340, SPEECH) + frames(60, SPEECH);
    for (std::size_t i = 0; i < speech.size(); i += 320) on_samples(1, 0, &speech[i], 320);
    auto guard = SESSION.lock();
    const auto& jobs = guard.slot()->jobs;
    // The first 350 frames reach 112000 samples, and the final job takes the place of the
    // utterance's earlier partials. The last 60 frames belong to segment 1, so their partial is
    // queued beside that final job and does not replace it.
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].segment_id, 0u);
    EXPECT_TRUE(jobs[0].final);
    EXPECT_EQ(jobs[0].samples.size(), 112000u);
    EXPECT_EQ(jobs[1].segment_id, 1u);
    EXPECT_FALSE(jobs[1].final);
    EXPECT_EQ(jobs[1].samples.size(), 19200u);  // a new utterance starts without pre-roll
}

TEST_F(OnSamplesTest, ASourceOrLanguageChangeMidUtteranceStartsTheNextOneFresh) {
    struct Case {
        const char* what;
        bool new_token;                                   // the change gives the lane a new token
        std::function<void(std::uint64_t token)> change;
    };
    const Case cases[] = {
        {"source", true, [](std::uint64_t token) { ASSERT_TRUE(source(7, 0, token, "system").ok()); }},
        {"languages", false, [](std::uint64_t) { languages(7, Languages{Language::zh, Language::en}); }},
    };
    std::uint64_t token = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Captures token by reference, so chunks delivered after a source change carry the new
        // token; with the old one they would be ignored.
        auto deliver = [&](const std::vector<float>& samples) {
            for (std::size_t i = 0; i < samples.size(); i += 320) on_samples(token, 0, &samples[i], 320);
        };
        // Mid-utterance: a partial sent (so last_emit is set), speech and silence counted.
        deliver(frames(70, SPEECH) + frames(10, QUIET));
        ASSERT_EQ(queued(), 1u);
        // Raised before the change, because source acts only on a token newer than the lane's.
        if (c.new_token) ++token;
        c.change(token);
        EXPECT_EQ(queued(), 0u) << "the old utterance's jobs went with it";
        const Lane fresh = lane0();
        EXPECT_TRUE(fresh.segment.empty());
        EXPECT_EQ(fresh.speech, 0u);
        EXPECT_EQ(fresh.silence, 0u);
        EXPECT_EQ(fresh.last_emit, 0u);

        // Six speech frames make no utterance of their own...
        deliver(frames(6, SPEECH) + frames(25, QUIET));
        // If any of the 70 earlier speech frames still counted, these six would pass the minimum
        // and queue a final job.
        EXPECT_EQ(queued(), 0u);
        // ...and the next partial comes after 1.2 s of audio, its pre-roll
        // included, as in any fresh lane.
        deliver(frames(12, QUIET) + frames(70, SPEECH));
        auto guard = SESSION.lock();
        const auto& jobs = guard.slot()->jobs;
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_FALSE(jobs[0].final);
        // Of the 12 silent frames 10 stay as pre-roll, and 50 speech frames bring the segment to
        // 19200. A last_emit left from the old utterance would shift this point.
        EXPECT_EQ(jobs[0].samples.size(), 19200u);
        EXPECT_EQ(jobs[0].samples.data()[0], QUIET) << "starts with the pre-roll";
        // Both cases run on the same session, so the queue and the lane are emptied for the next
        // one.
        guard.slot()->jobs.clear();
        guard.slot()->lanes[0].utterance_reset();
    }
}
