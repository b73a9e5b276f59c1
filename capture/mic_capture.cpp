/*
 * Captures one input device and yields its audio as converted chunks with their level. start and
 * stop run on the state queue, which guards isRunning_; the engine delivers buffers to a tap,
 * whose handler converts them and puts them on the event stream that the consumer reads through
 * events(). Errors after a successful start travel on that same stream. Stopping finishes the
 * stream for good, so another capture needs a new object.
 */
#include "mic_capture.h"

#include <atomic>
#include <vector>

#include "audio_devices.h"

namespace capture {

// At 48000 Hz the result is 5760 frames.
std::uint32_t mic_tap_buffer_frames(double output_rate) {
    return static_cast<std::uint32_t>(output_rate * MIC_TAP_BUFFER_SECONDS);
}

MicCapture::MicCapture(Token, std::shared_ptr<AudioSystem> system)
    : system_(std::move(system)), engine_(system_->make_mic_engine()) {}

// The tap needs weak_from_this, which works only when a shared_ptr owns the object; the private
// Token keeps other code from constructing it directly.
std::shared_ptr<MicCapture> MicCapture::create(std::shared_ptr<AudioSystem> system) {
    return std::make_shared<MicCapture>(Token{}, std::move(system));
}

MicCapture::~MicCapture() { stop(); }

std::optional<MicCaptureError> MicCapture::start(const std::string& uid) {
    std::optional<MicCaptureError> error;
    stateQueue_.sync([&] { error = startOnQueue(uid); });
    return error;
}

std::optional<MicCaptureError> MicCapture::startOnQueue(const std::string& uid) {
    const MicCaptureError unavailable{MicCaptureError::converterUnavailable, {}};
    if (isRunning_) return MicCaptureError{MicCaptureError::alreadyRunning, {}};
    const auto device = AudioDevices::find(*system_, uid, AudioDevices::Direction::input);
    if (!device) return unavailable;
    const auto defaultInput = AudioDevices::defaultDeviceID(*system_, AudioDevices::Direction::input);
    const bool isDefault = defaultInput && *defaultInput == *device;
    // The default input is used without selecting it. Any other device must be selected before the
    // formats are read, and does not get voice processing.
    if (!isDefault) {
        const auto selected = engine_->set_current_device(*device);
        if (!selected || *selected != OK) return unavailable;
    }
    const StreamFormat input = engine_->input_format();
    if (input.channels == 0 || !(input.sample_rate > 0)) return unavailable;
    if (isDefault) {
        // A refusal is only logged; the capture goes on without voice processing.
        if (auto refused = engine_->enable_voice_processing())
            log_.error("Voice processing unavailable: " + *refused);
    }
    // Read after the device and voice processing are settled, since the converter and the tap size
    // are both derived from this format.
    const StreamFormat output = engine_->output_format();
    if (output.channels == 0 || !(output.sample_rate > 0)) return unavailable;
    const bool voiceProcessing = engine_->voice_processing_enabled();
    log_.info(format("voice processing=%s output=%s", voiceProcessing ? "true" : "false", describe(output).c_str()));

    const StreamFormat target = target_format();
    std::shared_ptr<Converter> converter = system_->make_converter(output, target);
    if (!converter) return unavailable;
    // Set before the tap is installed, so no buffer is converted with the other channel rule.
    if (voiceProcessing && output.channels >= 2) converter->set_channel_map_first();
    converter_ = converter;

    // What the tap closure owns. The owner is weak because the capture owns the engine that is
    // given the closure; a strong pointer could form a cycle and keep the capture alive.
    struct TapState {
        std::atomic<std::int64_t> calls{0};
        Logger log{"MicCapture"};
        std::weak_ptr<MicCapture> owner;
        std::shared_ptr<Converter> converter;
        StreamFormat target;
        std::shared_ptr<EventStream<MicCaptureEvent>> stream;
    };
    auto state = std::make_shared<TapState>();
    state->owner = weak_from_this();
    state->converter = converter;
    state->target = target;
    state->stream = continuation_;
    engine_->install_tap(mic_tap_buffer_frames(output.sample_rate), [state](const AudioBuffer& buffer) {
        if (state->calls.fetch_add(1) + 1 == 1)
            state->log.info(format("mic TAP first call: frames=%u format=%s", buffer.frames, describe(buffer.format).c_str()));
        // The lock keeps the capture alive while one buffer is handled; once it is gone, buffers
        // are ignored.
        if (auto self = state->owner.lock()) self->handleTapBuffer(buffer, *state->converter, state->target, *state->stream);
    });

    // An input that ends under a running capture (its device removed, the
    // server gone) is reported like any capture error, not left silent.
    engine_->on_failure([stream = continuation_, log = Logger{"MicCapture"}](const std::string& reason) {
        log.error("mic input failed: " + reason);
        stream->yield(MicCaptureEvent{{}, MicCaptureError{MicCaptureError::engineStartFailed, reason}});
    });
    if (auto failure = engine_->start()) {
        // isRunning_ is still false here, so stopOnQueue would return early and leave the tap in
        // place.
        engine_->remove_tap();
        return MicCaptureError{MicCaptureError::engineStartFailed, *failure};
    }
    isRunning_ = true;
    log_.info("mic capture started, tap format = " + describe(output));
    return std::nullopt;
}

// Converts one buffer and yields at most one event. The converter's history and emitCount_ have no
// lock here, so calls must not overlap. For 5760 frames at 48000 Hz the output has room for 1920 +
// 1024 = 2944 frames and is then cut to the number written. A failure without an error text drops
// the buffer and yields nothing.
void MicCapture::handleTapBuffer(const AudioBuffer& buffer, Converter& converter, const StreamFormat& target,
                                 EventStream<MicCaptureEvent>& stream) {
    const auto capacity = output_capacity(target.sample_rate, buffer.format.sample_rate, buffer.frames);
    if (!capacity || !(buffer.format.sample_rate > 0)) return;
    std::vector<float> output(*capacity);
    const ConvertResult result = converter.convert(buffer, output.data(), *capacity);
    if (result.failed) {
        if (result.error) stream.yield(MicCaptureEvent{{}, MicCaptureError{MicCaptureError::engineStartFailed, *result.error}});
        return;
    }
    if (result.frames == 0) {
        log_.error("mic conversion produced 0 frames");
        return;
    }
    output.resize(result.frames);
    const float rms = rms_of(output.data(), result.frames);
    const std::int64_t n = emitCount_++;
    // n is the count before this chunk: the first chunk has n == 0, and the tick comes when
    // emitCount_ reaches 100, 200 and so on.
    if (n == 0)
        log_.info(format("mic first emit: %u frames, rms=%f", result.frames, static_cast<double>(rms)));
    else if (emitCount_ % MIC_EMIT_TICK == 0)
        log_.info(format("mic emit tick: count=%lld rms=%f", static_cast<long long>(emitCount_), static_cast<double>(rms)));
    stream.yield(MicCaptureEvent{CaptureChunk{std::move(output), rms}, std::nullopt});
}

void MicCapture::stop() {
    stateQueue_.sync([&] { stopOnQueue(); });
    // Finished even if the capture never started, so a waiting consumer wakes; events already
    // queued can still be taken. Calling stop again is harmless, and the destructor relies on
    // that.
    continuation_->finish();
}

void MicCapture::stopOnQueue() {
    if (!isRunning_) return;
    engine_->remove_tap();
    engine_->stop();
    isRunning_ = false;
    log_.info("mic capture stopped");
}

}  // namespace capture
