/*
 * Checks the layout of the audio handed to whisper: silence in front, the job's samples unchanged,
 * then silence up to a minimum length. The samples are a ramp without zeros, so sound and silence
 * can't be confused.
 */
#include "whisper_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace sonaline {
namespace {

std::vector<float> ramp(std::size_t n) {
    std::vector<float> samples(n);
    std::iota(samples.begin(), samples.end(), 1.0f);  // no zero among them
    return samples;
}

bool all_zero(std::vector<float>::const_iterator begin, std::vector<float>::const_iterator end) {
    return std::all_of(begin, end, [](float v) { return v == 0.0f; });
}

TEST(WhisperAudio, LeadInThenSamplesThenPaddingToTheMinimumWindow) {
    struct Case {
        std::size_t samples, handed_over;
    };
    // The size is the lead-in of 3200 plus the larger of the job and 16000. So 2000 samples give
    // 3200 + 2000 + 14000 of padding = 19200, and 16001 is the first length to go without padding,
    // at 19201.
    for (const Case c : {Case{0, 19200}, Case{2000, 19200}, Case{15999, 19200}, Case{16000, 19200},
                         Case{16001, 19201}, Case{112000, 115200}}) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> samples = ramp(c.samples);
        const std::vector<float> audio = whisper_audio(samples);
        ASSERT_EQ(audio.size(), c.handed_over);
        EXPECT_TRUE(all_zero(audio.begin(), audio.begin() + LEAD_IN_SAMPLES));
        EXPECT_TRUE(std::equal(samples.begin(), samples.end(), audio.begin() + LEAD_IN_SAMPLES));
        // From 16000 samples on this range is empty, and an empty range counts as all zero.
        EXPECT_TRUE(all_zero(audio.begin() + LEAD_IN_SAMPLES + c.samples, audio.end()));
    }
}

}  // namespace
}  // namespace sonaline
