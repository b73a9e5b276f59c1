#include "converter.h"

#include <soxr.h>

#include <cmath>
#include <limits>

namespace capture {
namespace {

struct SoxrDelete {
    void operator()(soxr_t s) const { soxr_delete(s); }
};

class SoxrConverter : public Converter {
public:
    SoxrConverter(StreamFormat from, std::unique_ptr<soxr, SoxrDelete> resampler)
        : from_(from), resampler_(std::move(resampler)) {}

    void set_channel_map_first() override { first_channel_only_ = true; }

    // The layout comes from the format given at construction, not from the buffer, so each input
    // must have that channel count. Mono input goes to soxr without a copy; other input passes
    // through mono_, which is reused between calls. Zero frames with failed false is a normal
    // result, as the resampler can hold samples back.
    ConvertResult convert(const AudioBuffer& input, float* output, std::uint32_t capacity) override {
        const float* mono = input.data;
        if (from_.channels > 1) {
            mono_.resize(input.frames);
            if (first_channel_only_)
                take_channel(input.data, input.frames, from_.channels, 0, mono_.data());
            else
                downmix(input.data, input.frames, from_.channels, mono_.data());
            mono = mono_.data();
        }
        std::size_t used = 0;
        std::size_t produced = 0;
        if (soxr_error_t error = soxr_process(resampler_.get(), mono, input.frames, &used, output, capacity, &produced))
            return ConvertResult{true, std::string(error), 0};
        return ConvertResult{false, std::nullopt, static_cast<std::uint32_t>(produced)};
    }

private:
    StreamFormat from_;
    std::unique_ptr<soxr, SoxrDelete> resampler_;
    bool first_channel_only_ = false;
    std::vector<float> mono_;
};

}  // namespace

std::unique_ptr<Converter> make_soxr_converter(const StreamFormat& from, const StreamFormat& to) {
    if (!(from.sample_rate > 0) || from.channels == 0 || !(to.sample_rate > 0) || to.channels != 1) return nullptr;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    // The same very-high quality filter, applied in shorter blocks: by
    // default soxr gathers up to ~80 ms of input before it releases any
    // output; with 2^10-point transforms it releases every ~30 ms.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_large_dft_size = 10;
    std::unique_ptr<soxr, SoxrDelete> resampler(
        soxr_create(from.sample_rate, to.sample_rate, 1, &error, &io, &quality, &runtime));
    if (error || !resampler) return nullptr;
    return std::make_unique<SoxrConverter>(from, std::move(resampler));
}

std::optional<std::uint32_t> output_capacity(double target_rate, double source_rate, std::uint32_t frames) {
    // For 321 frames from 32000 to 16000 Hz this gives 160.5 + 1024 = 1184.5, returned as 1184. A
    // source rate of zero gives infinity or NaN and so no capacity; the range check must come
    // before the cast, which is undefined for values that do not fit.
    const double capacity = target_rate / source_rate * frames + CONVERTER_CAPACITY_PADDING;
    if (!std::isfinite(capacity) || capacity < 0 || capacity > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(capacity);
}

void downmix(const float* interleaved, std::uint32_t frames, std::uint32_t channels, float* mono) {
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::uint32_t f = 0; f < frames; ++f) {
        float sum = 0;
        // The index is widened before multiplying, so long buffers cannot overflow 32 bits.
        for (std::uint32_t c = 0; c < channels; ++c) sum += interleaved[std::size_t(f) * channels + c];
        mono[f] = sum * scale;
    }
}

void take_channel(const float* interleaved, std::uint32_t frames, std::uint32_t channels, std::uint32_t channel,
                  float* mono) {
    for (std::uint32_t f = 0; f < frames; ++f) mono[f] = interleaved[std::size_t(f) * channels + channel];
}

float rms_of(const float* samples, std::uint32_t count) {
    // Avoids 0/0, which would give NaN.
    if (count == 0) return 0;
    float sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) sum += samples[i] * samples[i];
    return std::sqrt(sum / static_cast<float>(count));
}

}  // namespace capture
