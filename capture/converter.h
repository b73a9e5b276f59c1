// Conversion of captured float audio to 16 kHz mono: the channels are mixed
// down (or one channel is taken), then resampled by libsoxr at its very-high
// quality. One converter serves one capture, so the resampler's history
// carries over from buffer to buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_system.h"

namespace capture {

inline constexpr double CAPTURE_SAMPLE_RATE = 16000.0;
inline constexpr std::uint32_t CONVERTER_CAPACITY_PADDING = 1024;

inline StreamFormat target_format() { return StreamFormat{CAPTURE_SAMPLE_RATE, 1}; }

struct ConvertResult {
    bool failed = false;
    std::optional<std::string> error;  // why it failed, when the converter says
    std::uint32_t frames = 0;          // frames written to the output
};

class Converter {
public:
    virtual ~Converter() = default;
    // Takes only input channel 0 instead of mixing every channel down.
    virtual void set_channel_map_first() = 0;
    virtual ConvertResult convert(const AudioBuffer& input, float* output, std::uint32_t capacity) = 0;
};

// Null when the formats cannot be converted.
std::unique_ptr<Converter> make_soxr_converter(const StreamFormat& from, const StreamFormat& to);

// The capacity rule: target rate / source rate * frames + padding, truncated;
// none when it is not a finite 32-bit frame count.
std::optional<std::uint32_t> output_capacity(double target_rate, double source_rate, std::uint32_t frames);

// Mean of every channel of interleaved audio, into mono.
void downmix(const float* interleaved, std::uint32_t frames, std::uint32_t channels, float* mono);
// Channel `channel` of interleaved audio, into mono.
void take_channel(const float* interleaved, std::uint32_t frames, std::uint32_t channels, std::uint32_t channel,
                  float* mono);

// Square root of the mean square, summed in 32-bit float in sample order.
float rms_of(const float* samples, std::uint32_t count);

}  // namespace capture
