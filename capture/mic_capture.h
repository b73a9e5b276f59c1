// The microphone (lane 1): the chosen input device through the audio
// engine, with voice processing when it is the default input, each tap
// buffer converted to 16 kHz mono and yielded with its rms.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio_system.h"
#include "converter.h"
#include "event_stream.h"
#include "log.h"
#include "serial_queue.h"
#include "system_capture.h"

namespace capture {

inline constexpr double MIC_TAP_BUFFER_SECONDS = 0.12;
inline constexpr std::int64_t MIC_EMIT_TICK = 100;

struct MicCaptureError {
    enum Case { engineStartFailed = 1, converterUnavailable, alreadyRunning };
    Case kind;
    std::string underlying;  // the engine's or the converter's error
    bool operator==(const MicCaptureError&) const = default;
};

struct MicCaptureEvent {
    CaptureChunk chunk;
    std::optional<MicCaptureError> error;
};

// The tap buffer size rule: output rate * MIC_TAP_BUFFER_SECONDS, truncated.
std::uint32_t mic_tap_buffer_frames(double output_rate);

class MicCapture : public std::enable_shared_from_this<MicCapture> {
    struct Token {};

public:
    MicCapture(Token, std::shared_ptr<AudioSystem> system);
    static std::shared_ptr<MicCapture> create(std::shared_ptr<AudioSystem> system);
    ~MicCapture();

    std::optional<MicCaptureError> start(const std::string& uid);
    void stop();
    EventStream<MicCaptureEvent>& events() { return *continuation_; }

    void handleTapBuffer(const AudioBuffer& buffer, Converter& converter, const StreamFormat& target,
                         EventStream<MicCaptureEvent>& stream);

private:
    std::optional<MicCaptureError> startOnQueue(const std::string& uid);
    void stopOnQueue();

    std::shared_ptr<AudioSystem> system_;
    const Logger log_{"MicCapture"};
    SerialQueue stateQueue_;
    std::unique_ptr<MicEngine> engine_;
    std::shared_ptr<Converter> converter_;
    const std::shared_ptr<EventStream<MicCaptureEvent>> continuation_ = std::make_shared<EventStream<MicCaptureEvent>>();
    bool isRunning_ = false;
    std::int64_t emitCount_ = 0;
};

}  // namespace capture
