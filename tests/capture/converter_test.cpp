// The conversion rules: capacities, tap sizes, rms, the downmix and the
// resampler's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "converter.h"
#include "mic_capture.h"

using namespace capture;

namespace {

// Checks the arithmetic of the conversion helpers on small fixed inputs, then runs a real
// resampler over a generated tone. The sizing rules matter to the resampling test as well: it
// allocates each output chunk with output_capacity, as a caller of the converter has to.
TEST(Conversion, CapacityAndTapSizeFollowTheirRules) {
    struct Case {
        double source_rate;
        std::uint32_t frames;
        std::uint32_t capacity;
    };
    // The capacity is the resampled length cut to a whole number plus 1024 spare frames: 512
    // frames at 48000 Hz give 170.67, so 170 + 1024 = 1194. Zero frames still leave the spare
    // 1024.
    for (const Case& c : {Case{48000, 512, 1194}, Case{44100, 441, 1184}, Case{48000, 4800, 2624},
                          Case{44100, 5292, 2944}, Case{16000, 700, 1724}, Case{48000, 0, 1024}})
        EXPECT_EQ(output_capacity(16000, c.source_rate, c.frames), c.capacity) << c.source_rate << " " << c.frames;
    EXPECT_FALSE(output_capacity(16000, 0, 512));
    // 16000 / 1e-9 * 4000000 is 6.4e19, more than even 64 bits hold, so there is no capacity to
    // return.
    EXPECT_FALSE(output_capacity(16000, 1e-9, 4000000));
    // Both sizes are 0.12 seconds of sound: 48000 * 0.12 = 5760 and 44100 * 0.12 = 5292.
    EXPECT_EQ(mic_tap_buffer_frames(48000), 5760u);
    EXPECT_EQ(mic_tap_buffer_frames(44100), 5292u);
}

TEST(Conversion, RmsOfFlatAndSilentChunks) {
    for (float a : {0.0f, 0.5f, -0.25f, 1.0f}) {
        std::vector<float> samples(1600, a);
        EXPECT_NEAR(rms_of(samples.data(), 1600), std::fabs(a), 1e-6f) << a;
    }
    // With no samples there is no mean to take; the result must be 0 and not the NaN of 0 / 0.
    EXPECT_EQ(rms_of(nullptr, 0), 0.0f);
}

TEST(Conversion, DownmixAveragesAndTheChannelMapTakesChannelZero) {
    // Interleaved left and right pairs: (-1, 0.25) averages to -0.375. These values are exact in
    // binary, so the vectors can be compared for equality.
    const std::vector<float> stereo = {1.0f, 0.0f, 0.5f, -0.5f, -1.0f, 0.25f};
    std::vector<float> mono(3);
    downmix(stereo.data(), 3, 2, mono.data());
    EXPECT_EQ(mono, (std::vector<float>{0.5f, 0.0f, -0.375f}));
    take_channel(stereo.data(), 3, 2, 0, mono.data());
    EXPECT_EQ(mono, (std::vector<float>{1.0f, 0.5f, -1.0f}));
}

// A tone keeps its level and pitch through the resampler, across buffers.
TEST(Conversion, ResamplingKeepsATonesLevelAcrossBuffers) {
    struct Case {
        StreamFormat from;
        bool first_only;
    };
    for (const Case& c : {Case{{48000, 2}, false}, Case{{44100, 1}, false}, Case{{48000, 2}, true}, Case{{16000, 1}, false}}) {
        SCOPED_TRACE(describe(c.from));
        auto converter = make_soxr_converter(c.from, target_format());
        ASSERT_TRUE(converter);
        if (c.first_only) converter->set_channel_map_first();
        std::vector<float> out;
        // Each buffer holds 10 ms, for example 441 frames at 44100 Hz, so 100 buffers make one
        // second.
        const std::uint32_t frames = std::uint32_t(c.from.sample_rate / 100);
        // Runs on across buffers so the tone has no phase jump where one buffer ends and the next
        // begins.
        std::size_t n = 0;
        for (int buffer = 0; buffer < 100; ++buffer) {
            std::vector<float> in(std::size_t(frames) * c.from.channels);
            for (std::uint32_t f = 0; f < frames; ++f, ++n) {
                const float v = 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * double(n) / c.from.sample_rate));
                // With the channel map, the second channel carries a constant 0.9, which would
                // push the level off if it were mixed in.
                for (std::uint32_t ch = 0; ch < c.from.channels; ++ch)
                    in[std::size_t(f) * c.from.channels + ch] = ch == 0 ? v : (c.first_only ? 0.9f : v);
            }
            std::vector<float> chunk(*output_capacity(16000, c.from.sample_rate, frames));
            const auto result = converter->convert(AudioBuffer{in.data(), frames, c.from}, chunk.data(), chunk.size());
            ASSERT_FALSE(result.failed);
            out.insert(out.end(), chunk.begin(), chunk.begin() + result.frames);
        }
        // About one second out, less the resampler's delay.
        EXPECT_GT(out.size(), 15000u);
        EXPECT_LE(out.size(), 16000u);
        // The last half second at 16000 Hz leaves out the resampler's start. It spans 220 whole
        // periods of 440 Hz, so the rms of a 0.5 sine is 0.5 / sqrt(2), about 0.354.
        const std::size_t tail = 8000;
        const float level = rms_of(out.data() + out.size() - tail, tail);
        EXPECT_NEAR(level, 0.5f / std::sqrt(2.0f), 0.01f);
    }
}

// Feeds the converter 10 ms buffers, as the server delivers them, and
// records after how much input each output frame was released.
struct Streamed {
    std::vector<float> out;
    std::vector<double> released_at;  // seconds of input fed when out[i] came out
};

Streamed stream_through(double rate, const std::vector<float>& input) {
    auto converter = make_soxr_converter({rate, 1}, target_format());
    EXPECT_TRUE(converter);
    Streamed s;
    if (!converter) return s;
    const auto frames = std::uint32_t(rate / 100);
    std::vector<float> chunk(*output_capacity(16000, rate, frames));
    for (std::size_t at = 0; at + frames <= input.size(); at += frames) {
        const auto result = converter->convert(AudioBuffer{input.data() + at, frames, {rate, 1}}, chunk.data(),
                                               std::uint32_t(chunk.size()));
        EXPECT_FALSE(result.failed);
        s.out.insert(s.out.end(), chunk.begin(), chunk.begin() + result.frames);
        s.released_at.resize(s.out.size(), double(at + frames) / rate);
    }
    return s;
}

// The resampler hands out what it has within a few buffers: an impulse is
// released about 30 ms after it went in (the release step plus the filter's
// look-ahead at worst), never the 60-90 ms of its default block size.
TEST(Conversion, AnImpulseIsReleasedWithinAFewBuffers) {
    for (double rate : {48000.0, 44100.0}) {
        SCOPED_TRACE(rate);
        double sum = 0, worst = 0;
        constexpr int POSITIONS = 24;
        for (int k = 0; k < POSITIONS; ++k) {
            std::vector<float> input(std::size_t(rate * 1.5));
            const std::size_t at = std::size_t(rate * 0.5) + std::size_t(k * rate * 0.37 / POSITIONS);
            input[at] = 1.0f;
            const Streamed s = stream_through(rate, input);
            const auto peak = std::size_t(std::lround(double(at) * 16000 / rate));
            ASSERT_GT(s.out.size(), peak + 1);
            EXPECT_GT(std::fabs(s.out[peak]), 0.2f);  // the impulse is where it was put in
            const double late = s.released_at[peak] - double(at) / rate;
            sum += late;
            worst = std::max(worst, late);
        }
        EXPECT_LE(sum / POSITIONS, 0.032) << "mean release of an impulse";
        EXPECT_LE(worst, 0.050) << "latest release of an impulse";
    }
}

// The shorter blocks keep the very-high quality filter: a 48 kHz tone comes
// out clean (signal to noise and distortion, against the best-fitting tone).
TEST(Conversion, ATonesSignalToNoiseStaysAboveNinetyDecibels) {
    const double rate = 48000, tone = 1000;
    std::vector<float> input(std::size_t(rate * 3));
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = 0.5f * float(std::sin(2 * std::numbers::pi * tone * double(i) / rate));
    const auto out = stream_through(rate, input).out;
    ASSERT_GT(out.size(), 40000u);
    const double w = 2 * std::numbers::pi * tone / 16000;
    const std::size_t begin = 16000, end = 40000;
    double s = 0, c = 0;
    for (std::size_t i = begin; i < end; ++i) {
        s += out[i] * std::sin(w * double(i));
        c += out[i] * std::cos(w * double(i));
    }
    s *= 2.0 / double(end - begin);
    c *= 2.0 / double(end - begin);
    double signal = 0, noise = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const double fit = s * std::sin(w * double(i)) + c * std::cos(w * double(i));
        signal += fit * fit;
        noise += (out[i] - fit) * (out[i] - fit);
    }
    EXPECT_NEAR(std::sqrt(s * s + c * c), 0.5, 0.001);
    EXPECT_GE(10 * std::log10(signal / noise), 90.0);
}

TEST(Conversion, FormatsThatCannotBeConvertedMakeNoConverter) {
    EXPECT_FALSE(make_soxr_converter({0, 1}, target_format()));
    EXPECT_FALSE(make_soxr_converter({48000, 0}, target_format()));
    // A target with two channels is refused even when the source is valid.
    EXPECT_FALSE(make_soxr_converter({48000, 1}, {16000, 2}));
}

}  // namespace
