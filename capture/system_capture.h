// Computer audio (lane 0): a tap on the mixed output of every other process,
// wrapped in a private aggregate device around the default output, with an
// IO block that converts each buffer to 16 kHz mono and yields it. The
// capture follows the default output: when it changes, the aggregate device
// is rebuilt around the new one, keeping the tap, formats and converter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_system.h"
#include "converter.h"
#include "event_stream.h"
#include "log.h"
#include "serial_queue.h"

namespace capture {

struct SystemCaptureError {
    enum Case {
        tapCreationFailed = 1,
        aggregateDeviceCreationFailed,
        ioProcCreationFailed,
        startFailed,
        streamDescriptionUnavailable,
        defaultOutputUnavailable,
        ourProcessIDUnavailable,
        alreadyRunning,
        formatUnavailable,
    };
    Case kind;
    Status status = 0;
    std::string describe() const;
    bool operator==(const SystemCaptureError&) const = default;
};

struct CaptureChunk {
    std::vector<float> samples;
    float rms = 0;
};

struct SystemCaptureEvent {
    CaptureChunk chunk;                       // when no error
    std::optional<SystemCaptureError> error;  // never yielded by SystemCapture itself
};

inline constexpr std::size_t FIRST_SAMPLES_LOGGED = 8;

class SystemCapture : public std::enable_shared_from_this<SystemCapture> {
    struct Token {};

public:
    SystemCapture(Token, std::shared_ptr<AudioSystem> system);
    static std::shared_ptr<SystemCapture> create(std::shared_ptr<AudioSystem> system);
    ~SystemCapture();

    std::optional<SystemCaptureError> start();
    void stop();
    EventStream<SystemCaptureEvent>& events() { return *continuation_; }

    // Not set by anything in the program; the default output is always used.
    void set_preferred_output_uid(std::optional<std::string> uid) { preferredOutputUID_ = std::move(uid); }

    // The running half: one buffer of the IO block.
    void handleInput(const AudioBuffer& buffer);

private:
    struct Conversion {
        StreamFormat sourceFormat;
        std::shared_ptr<Converter> converter;
        StreamFormat targetFormat;
    };
    struct OutputChoice {
        std::optional<std::string> uid;
        Status status = OK;
    };

    OutputChoice chooseOutput();
    std::optional<std::string> chooseClock(const std::string& output_uid);
    AggregateDescription describeAggregate(const std::string& output_uid, const std::string& tap_uid,
                                           const std::optional<std::string>& clock) const;
    IOBlock makeIOBlock();
    void watchIO(IOProcID proc);
    void stall(IOProcID proc);
    void installDefaultOutputListener();
    void scheduleRebuild();
    void handleDefaultOutputChange();
    std::optional<SystemCaptureError> rebuildAggregate();
    void logFirstBuffer(const Conversion& conversion, const AudioBuffer& buffer);

    std::shared_ptr<AudioSystem> system_;
    const Logger log_{"SystemCapture"};
    SerialQueue stateQueue_;
    ObjectID tapID_ = 0;
    std::string tapUUIDString_;
    ObjectID aggregateID_ = 0;
    std::optional<IOProcID> procID_;
    ListenerBlock defaultOutputListener_;
    std::optional<std::string> preferredOutputUID_;
    std::mutex conversionMutex_;
    std::shared_ptr<const Conversion> conversion_;
    const std::shared_ptr<EventStream<SystemCaptureEvent>> continuation_ =
        std::make_shared<EventStream<SystemCaptureEvent>>();
    bool isRunning_ = false;
    std::atomic<bool> firstCallback_{true};
};

}  // namespace capture
