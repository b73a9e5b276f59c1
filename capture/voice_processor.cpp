/*
 * Wraps one WebRTC audio processing module that cleans microphone frames and cancels echo using
 * the playback frames it is given. create() configures the module; afterwards playback goes
 * through analyze_far_end() and the microphone through process(), both on the same apm_. Frames
 * are 480 mono samples, 48000 / 100.
 */
#include "voice_processor.h"

#include <algorithm>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace capture {

// Playback reaches the monitor and the microphone about this far apart on a
// local server; the canceller adapts around it.
constexpr int ECHO_DELAY_MS = 40;

// Defined here because the header only forward-declares AudioProcessing, and delete needs the
// complete type.
void VoiceProcessor::Delete::operator()(webrtc::AudioProcessing* apm) const { delete apm; }

std::unique_ptr<VoiceProcessor> VoiceProcessor::create(std::string& error) {
    auto vp = std::make_unique<VoiceProcessor>(Token{});
    vp->apm_.reset(webrtc::AudioProcessing::Create());
    if (!vp->apm_) {
        error = "the audio processing module could not be created";
        return nullptr;
    }
    auto* apm = vp->apm_.get();
    // Microphone input and output, then playback input and output, all in the one format that both
    // methods pass.
    const webrtc::ProcessingConfig config = {{webrtc::StreamConfig(SAMPLE_RATE, 1), webrtc::StreamConfig(SAMPLE_RATE, 1),
                                              webrtc::StreamConfig(SAMPLE_RATE, 1), webrtc::StreamConfig(SAMPLE_RATE, 1)}};
    // The chain stops at the first refused step, and returning null frees the half-configured
    // module with vp.
    if (apm->Initialize(config) != webrtc::AudioProcessing::kNoError ||
        apm->high_pass_filter()->Enable(true) != 0 ||
        apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate) != 0 ||
        apm->noise_suppression()->Enable(true) != 0 ||
        apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital) != 0 ||
        apm->gain_control()->Enable(true) != 0 || apm->echo_cancellation()->Enable(true) != 0) {
        error = "the audio processing module refused its configuration";
        return nullptr;
    }
    return vp;
}

VoiceProcessor::~VoiceProcessor() = default;

void VoiceProcessor::process(float* frame) {
    const webrtc::StreamConfig mono(SAMPLE_RATE, 1);
    // With echo cancellation on, WebRTC expects the delay to be set anew before each
    // ProcessStream() call.
    apm_->set_stream_delay_ms(ECHO_DELAY_MS);
    float* channels[] = {frame};
    apm_->ProcessStream(channels, mono, mono, channels);
}

void VoiceProcessor::analyze_far_end(const float* frame) {
    const webrtc::StreamConfig mono(SAMPLE_RATE, 1);
    // ProcessReverseStream() also writes an output, so it works on a copy and the caller's const
    // frame stays unchanged.
    float copy[FRAME];
    std::copy(frame, frame + FRAME, copy);
    float* channels[] = {copy};
    apm_->ProcessReverseStream(channels, mono, mono, channels);
    far_end_seen_ = true;
}

}  // namespace capture
