// Jobs share the lane's utterance buffer instead of copying it: whatever the
// lane does next, a job keeps exactly the samples it was queued with.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "segment_buffer.h"
#include "segmenter.h"
#include "session.h"
#include "support/pipeline_fixture.h"

using namespace sonaline;

namespace {

// Consecutive whole numbers, which float holds exactly at this size, make a shifted or overwritten
// sample visible; equal values would hide it.
std::vector<float> ramp(std::size_t n, float from) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

std::vector<float> contents(const SegmentBuffer& b) {
    std::vector<float> v;
    for (std::size_t i = 0; i < b.size(); ++i) v.push_back(b[i]);
    return v;
}

}  // namespace

TEST(SegmentBuffer, AJobKeepsItsSamplesWhateverTheLaneDoesNext) {
    const std::vector<float> first = ramp(640, 1.0f);
    const std::vector<float> more = ramp(320, 5000.0f);
    struct Case {
        const char* name;
        std::function<void(SegmentBuffer&)> next;
        std::vector<float> segment_after;
    };
    const Case cases[] = {
        {"append", [&](SegmentBuffer& b) { b.append(more.data(), more.size()); }, first + more},
        {"append past the capacity",
         [&](SegmentBuffer& b) {
             const std::vector<float> lots(SegmentBuffer::CAPACITY, 2.0f);
             b.append(lots.data(), lots.size());
         },
         first + std::vector<float>(SegmentBuffer::CAPACITY, 2.0f)},
        {"append, then the utterance ends",
         [&](SegmentBuffer& b) {
             b.append(more.data(), more.size());
             b.clear();  // the job alone holds the buffer now, later samples and all
         },
         {}},
        {"drop the front", [](SegmentBuffer& b) { b.drop_front(320); }, std::vector<float>(first.begin() + 320, first.end())},
        {"clear, then a new utterance",
         [&](SegmentBuffer& b) {
             b.clear();
             b.append(more.data(), more.size());
         },
         more},
    };
    for (const Case& c : cases) {
        SegmentBuffer segment;
        segment.append(first.data(), first.size());
        JobSamples job = segment.share();
        const float* seen = job.data();
        c.next(segment);
        EXPECT_EQ(job.data(), seen) << c.name;
        EXPECT_EQ(std::vector<float>(job.data(), job.data() + job.size()), first) << c.name;
        EXPECT_EQ(std::move(job).release(), first) << c.name;
        EXPECT_EQ(contents(segment), c.segment_after) << c.name;
    }
}

TEST(SegmentBuffer, ReleaseCopiesWhileTheLaneHoldsTheBufferAndTakesItOverAfter) {
    const std::vector<float> samples = ramp(960, 1.0f);
    SegmentBuffer segment;
    segment.append(samples.data(), 640);
    JobSamples partial = segment.share();
    // The segment still holds these 640 samples, so release has to copy them.
    std::vector<float> copied = std::move(partial).release();
    EXPECT_EQ(copied, std::vector<float>(samples.begin(), samples.begin() + 640));
    EXPECT_EQ(contents(segment), copied);  // the lane's own samples are untouched

    segment.append(samples.data() + 640, 320);
    JobSamples final_job = segment.share();
    const float* data = final_job.data();
    // Must come before the release: only once the lane has let go is the job the sole holder,
    // whose storage can be handed over as it is.
    segment.clear();  // the utterance ends: the lane lets go
    EXPECT_TRUE(segment.empty());
    std::vector<float> taken = std::move(final_job).release();
    EXPECT_EQ(taken.data(), data) << "the final job's samples are moved, not copied";
    EXPECT_EQ(taken, samples);
}

// The partial comes at 60 frames (19200 samples) and the final job at 60 + 25 = 85 frames (27200
// samples). Both start at the same address and differ only in length.
TEST(SegmentBuffer, TheFinalJobOfAnUtteranceTakesTheSegmentWithoutACopy) {
    Lane lane;
    std::vector<SpeechJob> jobs;
    const std::vector<float> speech(320, 0.1f), quiet(320, 0.0f);
    for (int i = 0; i < 60; ++i) process_frame(lane, 0, speech.data(), jobs);  // one partial
    for (int i = 0; i < 25; ++i) process_frame(lane, 0, quiet.data(), jobs);   // then the final job
    ASSERT_EQ(jobs.size(), 2u);
    ASSERT_TRUE(jobs[1].final);
    EXPECT_EQ(jobs[0].samples.data(), jobs[1].samples.data()) << "both jobs share the utterance";
    EXPECT_EQ(jobs[0].samples.size(), 60u * 320);
    EXPECT_EQ(jobs[1].samples.size(), 85u * 320);
    EXPECT_TRUE(lane.segment.empty());

    const float* data = jobs[1].samples.data();
    // The partial is released first, while the final job still shares the storage, so it gets a
    // copy. That leaves the final job as the last holder, and its release can move the vector.
    const std::vector<float> partial = std::move(jobs[0].samples).release();
    EXPECT_EQ(partial, std::vector<float>(60 * 320, 0.1f));
    const std::vector<float> final_samples = std::move(jobs[1].samples).release();
    EXPECT_EQ(final_samples.data(), data);
    EXPECT_EQ(final_samples.size(), 85u * 320);

    // The next utterance fills a buffer of its own.
    for (int i = 0; i < 60; ++i) process_frame(lane, 0, speech.data(), jobs);
    ASSERT_EQ(jobs.size(), 3u);
    // final_samples still owns the old storage, so the allocator cannot give the same address out
    // again and the comparison means something.
    EXPECT_NE(jobs[2].samples.data(), data);
}
