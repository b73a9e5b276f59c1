/*
 * Checks the queue of speech jobs held in a Session. New jobs join at the back and are taken from
 * the front; a job with the lane and segment of a queued one replaces it, and a ninth job pushes
 * out the oldest.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "session.h"

using namespace sonaline;

namespace {

SpeechJob job(int lane, std::uint64_t segment, std::size_t samples = 320, bool final = false) {
    return SpeechJob{lane, std::vector<float>(samples, 0.5f), segment, final};
}

// Lists the queue from front to back as (lane, segment) pairs.
std::vector<std::pair<int, std::uint64_t>> order(const Session& s) {
    std::vector<std::pair<int, std::uint64_t>> out;
    for (const auto& j : s.jobs) out.emplace_back(j.lane, j.segment_id);
    return out;
}

}  // namespace

// Both lane and segment must match for a replacement: (1, 1) stays although (0, 1) has the same
// segment number.
TEST(JobQueue, ANewerJobOfAnUtteranceReplacesItAndGoesToTheBack) {
    Session s;
    queue_job(s, job(0, 1, 320));
    queue_job(s, job(1, 1));
    queue_job(s, job(0, 2));
    queue_job(s, job(0, 1, 640, true));
    EXPECT_EQ(order(s), (std::vector<std::pair<int, std::uint64_t>>{{1, 1}, {0, 2}, {0, 1}}));
    EXPECT_EQ(s.jobs.back().samples.size(), 640u);
    EXPECT_TRUE(s.jobs.back().final);
}

TEST(JobQueue, BoundOfEightDropsTheOldestOfEitherLane) {
    Session s;
    queue_job(s, job(1, 100));
    for (std::uint64_t i = 0; i < 7; ++i) queue_job(s, job(0, i));
    ASSERT_EQ(s.jobs.size(), 8u);
    queue_job(s, job(0, 50));
    ASSERT_EQ(s.jobs.size(), 8u);
    EXPECT_EQ(s.jobs.front().segment_id, 0u);  // the lane-1 job was the oldest
    EXPECT_EQ(s.jobs.back().segment_id, 50u);

    // A replaced job does not count towards the bound: nothing else is dropped.
    queue_job(s, job(0, 50, 960));
    EXPECT_EQ(s.jobs.size(), 8u);
    EXPECT_EQ(s.jobs.front().segment_id, 0u);
}

// Each partial is longer than the last, and the one left holds the newest 6400 samples.
TEST(JobQueue, TwentyPartialsOfOneUtteranceHoldOnePlace) {
    Session s;
    queue_job(s, job(1, 4));
    for (std::size_t i = 1; i <= 20; ++i) {
        queue_job(s, job(0, 9, i * 320));
        EXPECT_EQ(s.jobs.size(), 2u);
    }
    EXPECT_EQ(s.jobs.back().samples.size(), 20u * 320);
}

TEST(JobQueue, TakeAndRemove) {
    Session s;
    // The queue size serves as the segment number, giving (0,0), (1,1), (0,2), (1,3).
    for (int lane : {0, 1, 0, 1}) queue_job(s, job(lane, s.jobs.size()));
    EXPECT_TRUE(has_lane_job(s, 1));
    remove_lane_jobs(s, 1);
    EXPECT_FALSE(has_lane_job(s, 1));
    EXPECT_EQ(order(s), (std::vector<std::pair<int, std::uint64_t>>{{0, 0}, {0, 2}}));
    auto front = take_job(s);
    ASSERT_TRUE(front);
    EXPECT_EQ(front->segment_id, 0u);
    remove_all_jobs(s);
    EXPECT_FALSE(take_job(s));
}
