// In-process voice processing for the default microphone: high-pass filter,
// noise suppression, automatic gain on the digital signal and echo
// cancellation against what the computer plays. Nothing system-wide is
// changed: other programs' audio and the microphone volume stay as they are.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace webrtc {
class AudioProcessing;
}

namespace capture {

class VoiceProcessor {
    struct Token {};

public:
    explicit VoiceProcessor(Token) {}
    static constexpr int SAMPLE_RATE = 48000;
    static constexpr std::size_t FRAME = SAMPLE_RATE / 100;  // the processor works on 10 ms

    // Null with the reason in `error` when the processor cannot be set up.
    static std::unique_ptr<VoiceProcessor> create(std::string& error);
    ~VoiceProcessor();

    // One 10 ms mono frame of the microphone, processed in place.
    void process(float* frame);
    // One 10 ms mono frame of what the speakers play (the echo's source).
    void analyze_far_end(const float* frame);

private:
    struct Delete {
        void operator()(webrtc::AudioProcessing* apm) const;
    };
    std::unique_ptr<webrtc::AudioProcessing, Delete> apm_;
    bool far_end_seen_ = false;
};

}  // namespace capture
