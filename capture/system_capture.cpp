#include "system_capture.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "audio_devices.h"

namespace capture {
namespace {

// The stream description fields the first-buffer diagnostics report, for
// 32-bit float interleaved linear PCM.
constexpr std::uint32_t FORMAT_LINEAR_PCM = fourcc("lpcm");
constexpr std::uint32_t FLAGS_FLOAT_PACKED = 0x1 | 0x8;

}  // namespace

std::string SystemCaptureError::describe() const {
    static const char* const names[] = {"",
                                        "tapCreationFailed",
                                        "aggregateDeviceCreationFailed",
                                        "ioProcCreationFailed",
                                        "startFailed",
                                        "streamDescriptionUnavailable",
                                        "defaultOutputUnavailable",
                                        "ourProcessIDUnavailable",
                                        "alreadyRunning",
                                        "formatUnavailable"};
    // The enum starts at 1, so slot 0 is a filler and the names must stay in enum order. Kinds up
    // to ourProcessIDUnavailable print their status: a tap failure with status -50 reads
    // "SystemCaptureError.tapCreationFailed(-50)". The last two kinds are found here, not reported
    // by a system call, and print the name alone.
    std::string text = std::string("SystemCaptureError.") + names[kind];
    if (kind <= ourProcessIDUnavailable) text += format("(%d)", status);
    return text;
}

std::shared_ptr<SystemCapture> SystemCapture::create(std::shared_ptr<AudioSystem> system) {
    // Shared ownership is required: the IO block, the listener and the queued rebuild all reach
    // the object through weak_from_this().
    return std::make_shared<SystemCapture>(Token{}, std::move(system));
}

SystemCapture::SystemCapture(Token, std::shared_ptr<AudioSystem> system) : system_(std::move(system)) {}

SystemCapture::~SystemCapture() {
    // Fields are read directly because no other owner is left; the blocks hold weak pointers.
    // After stop() the IDs are zero and nothing is torn down twice. This can run on stateQueue_
    // itself when a queued rebuild held the last reference, a case the queue's destructor handles.
    if (procID_ && aggregateID_ != 0) {
        system_->device_stop(aggregateID_, *procID_);
        system_->destroy_io_proc(aggregateID_, *procID_);
    }
    if (aggregateID_ != 0) system_->destroy_aggregate(aggregateID_);
    if (tapID_ != 0) system_->destroy_tap(tapID_);
}

std::optional<SystemCaptureError> SystemCapture::start() {
    bool running = false;
    stateQueue_.sync([&] { running = isRunning_; });
    if (running) return SystemCaptureError{SystemCaptureError::alreadyRunning};

    // Leave this process out of the tap; when it cannot be named, nothing is excluded.
    TapDescription tap;
    std::uint32_t own = 0;
    if (system_->read_u32(SYSTEM_OBJECT, Property::translate_pid, own, static_cast<std::uint32_t>(::getpid())) == OK &&
        own != 0)
        tap.excluded_processes.push_back(own);
    tap.uuid = new_uuid();
    tap.mono = true;
    tap.mixdown = true;

    ObjectID tapID = 0;
    if (Status s = system_->create_tap(tap, tapID); s != OK) return SystemCaptureError{SystemCaptureError::tapCreationFailed, s};
    log_.info(format("created system process tap id=%u", tapID));

    StreamFormat source;
    if (Status s = system_->read_tap_format(tapID, source); s != OK) {
        system_->destroy_tap(tapID);
        return SystemCaptureError{SystemCaptureError::streamDescriptionUnavailable, s};
    }
    std::shared_ptr<Converter> converter;
    if (source.sample_rate > 0 && source.channels > 0) converter = system_->make_converter(source, target_format());
    if (!converter) {
        system_->destroy_tap(tapID);
        return SystemCaptureError{SystemCaptureError::formatUnavailable};
    }

    const OutputChoice output = chooseOutput();
    if (!output.uid) {
        system_->destroy_tap(tapID);
        return SystemCaptureError{SystemCaptureError::defaultOutputUnavailable, output.status};
    }
    const auto clock = chooseClock(*output.uid);

    ObjectID aggregateID = 0;
    if (Status s = system_->create_aggregate(describeAggregate(*output.uid, tap.uuid, clock), aggregateID); s != OK) {
        system_->destroy_tap(tapID);
        return SystemCaptureError{SystemCaptureError::aggregateDeviceCreationFailed, s};
    }
    log_.info(format("created aggregate device id=%u, clock=%s", aggregateID, clock ? clock->c_str() : "default"));

    {
        std::lock_guard lock(conversionMutex_);
        conversion_ = std::make_shared<const Conversion>(Conversion{source, std::move(converter), target_format()});
    }
    firstCallback_.store(true);

    std::optional<IOProcID> procID;
    const Status created = system_->create_io_proc(aggregateID, makeIOBlock(), procID);
    if (created != OK || !procID) {
        system_->destroy_aggregate(aggregateID);
        system_->destroy_tap(tapID);
        return SystemCaptureError{SystemCaptureError::ioProcCreationFailed, created};
    }
    watchIO(*procID);
    if (Status s = system_->device_start(aggregateID, *procID); s != OK) {
        system_->destroy_io_proc(aggregateID, *procID);
        system_->destroy_aggregate(aggregateID);
        system_->destroy_tap(tapID);
        return SystemCaptureError{SystemCaptureError::startFailed, s};
    }

    stateQueue_.sync([&] {
        tapID_ = tapID;
        tapUUIDString_ = tap.uuid;
        aggregateID_ = aggregateID;
        procID_ = procID;
        isRunning_ = true;
    });
    log_.info("system capture started, source format = " + capture::describe(source));
    installDefaultOutputListener();
    // A change between the choice above and the installation raised no
    // notification, and nothing else would ever move the capture off the old
    // output: look once more.
    if (defaultOutputListener_)
        if (const auto now = chooseOutput().uid; now && *now != *output.uid) scheduleRebuild();
    return std::nullopt;
}

void SystemCapture::stop() {
    // The listener goes first so that no further rebuilds are requested. One already queued either
    // completes before the sync() below, which then takes the new IDs, or runs after it and sees
    // isRunning_ false.
    if (defaultOutputListener_) {
        system_->remove_default_output_listener(defaultOutputListener_);
        defaultOutputListener_.reset();
    }
    ObjectID tapID = 0;
    ObjectID aggregateID = 0;
    std::optional<IOProcID> procID;
    stateQueue_.sync([&] {
        if (!isRunning_) return;
        isRunning_ = false;
        // Taking the IDs out leaves zeros behind, so a second stop() or the destructor finds no
        // objects to destroy. After a failed rebuild only the tap ID is still set, and just the
        // tap is destroyed.
        tapID = std::exchange(tapID_, 0);
        aggregateID = std::exchange(aggregateID_, 0);
        procID = std::exchange(procID_, std::nullopt);
        tapUUIDString_.clear();
    });
    if (procID && aggregateID != 0) {
        system_->device_stop(aggregateID, *procID);
        system_->destroy_io_proc(aggregateID, *procID);
        system_->destroy_aggregate(aggregateID);
    } else if (aggregateID != 0) {
        system_->destroy_aggregate(aggregateID);
    }
    if (tapID != 0) system_->destroy_tap(tapID);
    continuation_->finish();
    log_.info("system capture stopped");
}

SystemCapture::OutputChoice SystemCapture::chooseOutput() {
    // A preferred UID counts only while an output device with that UID is found; otherwise the
    // system default is used. Callers must test uid, not status: a read that succeeds without
    // giving a UID returns no uid with status OK.
    if (preferredOutputUID_ && !preferredOutputUID_->empty() &&
        AudioDevices::find(*system_, *preferredOutputUID_, AudioDevices::Direction::output))
        return OutputChoice{preferredOutputUID_, OK};
    std::uint32_t device = 0;
    if (Status s = system_->read_u32(SYSTEM_OBJECT, Property::default_system_output, device); s != OK)
        return OutputChoice{std::nullopt, s};
    std::optional<std::string> uid;
    const Status s = system_->read_string(device, Property::uid, uid);
    if (s != OK || !uid) return OutputChoice{std::nullopt, s};
    return OutputChoice{uid, OK};
}

// Names a separate clock device only for a Bluetooth output, using the built-in output's UID. With
// a USB output, or with Bluetooth but no built-in output, the result is empty and the aggregate is
// described without a clock.
std::optional<std::string> SystemCapture::chooseClock(const std::string& output_uid) {
    const auto output = AudioDevices::find(*system_, output_uid, AudioDevices::Direction::output);
    if (!output) return std::nullopt;
    if (!AudioDevices::isBluetooth(AudioDevices::transportType(*system_, *output))) return std::nullopt;
    const auto builtIn = AudioDevices::builtInOutputDeviceID(*system_);
    if (!builtIn) return std::nullopt;
    std::optional<std::string> uid;
    if (system_->read_string(*builtIn, Property::uid, uid) != OK) return std::nullopt;
    return uid;
}

AggregateDescription SystemCapture::describeAggregate(const std::string& output_uid, const std::string& tap_uid,
                                                      const std::optional<std::string>& clock) const {
    AggregateDescription d;
    d.name = "Quillora-Tap";
    // Each aggregate gets a fresh UID, so a rebuilt one does not reuse its predecessor's. The tap
    // is referred to by the UUID it was created with, which is how it carries over to a new
    // aggregate.
    d.uid = new_uuid();
    d.master = output_uid;
    d.is_private = true;
    d.stacked = false;
    d.tapautostart = true;
    d.subdevices = {SubDevice{output_uid, 1}};
    d.taps = {TapEntry{true, tap_uid}};
    d.clock = clock;
    return d;
}

IOBlock SystemCapture::makeIOBlock() {
    // The weak pointer keeps a block held by the audio system from keeping the capture alive. Once
    // locked, it holds the object until the buffer is handled.
    return [weak = weak_from_this()](const AudioBuffer& buffer) {
        if (auto self = weak.lock()) self->handleInput(buffer);
    };
}

// An IO that ends by itself (the sound server went away, or the device) is
// logged and its remains are destroyed: the capture is stalled until the
// next notification, which the server's return also raises.
void SystemCapture::watchIO(IOProcID proc) {
    system_->on_io_failure(proc, [weak = weak_from_this(), proc](const std::string& reason) {
        auto self = weak.lock();
        if (!self) return;
        self->log_.error("system capture input lost: " + reason);
        self->stateQueue_.async([weak, proc] {
            if (auto self = weak.lock()) self->stall(proc);
        });
    });
}

void SystemCapture::stall(IOProcID proc) {
    // A rebuild since then has replaced that IO, or stop has taken it.
    if (!isRunning_ || procID_ != proc) return;
    system_->device_stop(aggregateID_, proc);
    system_->destroy_io_proc(aggregateID_, proc);
    procID_.reset();
    system_->destroy_aggregate(aggregateID_);
    aggregateID_ = 0;
    log_.info("system capture stalled until the default output or the sound server changes");
}

void SystemCapture::handleInput(const AudioBuffer& buffer) {
    std::shared_ptr<const Conversion> conversion;
    {
        std::lock_guard lock(conversionMutex_);
        // Copying the pointer keeps the lock short and keeps the converter alive for this buffer,
        // even if start() installs another conversion meanwhile.
        conversion = conversion_;
    }
    if (!conversion) return;
    // The buffer must be in the tapped format to be read as such.
    if (buffer.format != conversion->sourceFormat || (!buffer.data && buffer.frames != 0)) return;
    const std::uint32_t frames = buffer.frames;
    // Done before the empty-buffer return, so a first buffer with no frames is logged as well.
    if (firstCallback_.exchange(false)) logFirstBuffer(*conversion, buffer);
    if (frames == 0) return;

    // Room is sized by the rate ratio: 480 frames at 48000 Hz correspond to 160 at 16000 Hz.
    // Without a capacity the buffer is dropped.
    const auto capacity =
        output_capacity(conversion->targetFormat.sample_rate, conversion->sourceFormat.sample_rate, frames);
    if (!capacity) return;
    std::vector<float> output(*capacity);
    const ConvertResult result = conversion->converter->convert(buffer, output.data(), *capacity);
    // A failed conversion loses this buffer only; the event stream stays open for the next one.
    if (result.failed) {
        if (result.error) log_.error("conversion error: " + *result.error);
        return;
    }
    if (result.frames == 0) return;
    // The converter may fill less than the capacity, so the unused tail is cut off. The level is
    // computed before the samples are moved into the event.
    output.resize(result.frames);
    const float rms = rms_of(output.data(), result.frames);
    continuation_->yield(SystemCaptureEvent{CaptureChunk{std::move(output), rms}, std::nullopt});
}

void SystemCapture::logFirstBuffer(const Conversion& conversion, const AudioBuffer& buffer) {
    const StreamFormat& f = conversion.sourceFormat;
    const std::uint32_t bytes = 4 * f.channels;
    log_.info(format("system tap first callback:\n  source format: %s\n  isInterleaved: %d\n  channelCount: %u\n"
                     "  sampleRate: %f\n  ASBD.mFormatID: %u\n  ASBD.mFormatFlags: %u\n  ASBD.mBytesPerFrame: %u\n"
                     "  ASBD.mBytesPerPacket: %u\n  ASBD.mFramesPerPacket: %u\n  ASBD.mBitsPerChannel: %u\n"
                     "  inBuffer.frameLength: %u",
                     capture::describe(f).c_str(), f.channels > 1 ? 1 : 0, f.channels, f.sample_rate,
                     FORMAT_LINEAR_PCM, FLAGS_FLOAT_PACKED, bytes, bytes, 1u, 32u, buffer.frames));
    std::string samples;
    const std::size_t shown = std::min<std::size_t>(buffer.frames, FIRST_SAMPLES_LOGGED);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) samples += ", ";
        // Steps by whole frames to show the first channel only: in stereo, eight samples come from
        // indices 0, 2, up to 14. With no frames the data pointer is not touched.
        samples += format("%.4f", buffer.data[i * f.channels]);
    }
    log_.info("first samples: [" + samples + "]");
}

void SystemCapture::installDefaultOutputListener() {
    auto block = std::make_shared<const std::function<void()>>([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->scheduleRebuild();
    });
    // Failure is not fatal: capture goes on without following the default output. The block is
    // stored only once registered, because stop() hands that same block back for removal.
    if (Status s = system_->add_default_output_listener(block); s != OK) {
        log_.error(format("could not install default-output listener: %d", s));
        return;
    }
    defaultOutputListener_ = std::move(block);
}

void SystemCapture::scheduleRebuild() {
    // Moves the work off the notifying thread, so the rebuild runs in turn with the state changes
    // of start() and stop().
    stateQueue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->handleDefaultOutputChange();
    });
}

void SystemCapture::handleDefaultOutputChange() {
    // A rebuild queued before stop() may run after it; without this check it would create an
    // aggregate that nobody stops.
    if (!isRunning_) return;
    if (auto error = rebuildAggregate()) log_.error("rebuild aggregate failed: " + error->describe());
}

std::optional<SystemCaptureError> SystemCapture::rebuildAggregate() {
    log_.info("rebuilding aggregate for new default output");
    if (procID_ && aggregateID_ != 0) {
        system_->device_stop(aggregateID_, *procID_);
        system_->destroy_io_proc(aggregateID_, *procID_);
        procID_.reset();
    }
    if (aggregateID_ != 0) {
        system_->destroy_aggregate(aggregateID_);
        aggregateID_ = 0;
    }
    const OutputChoice output = chooseOutput();
    if (!output.uid) return SystemCaptureError{SystemCaptureError::defaultOutputUnavailable, output.status};
    const auto clock = chooseClock(*output.uid);
    ObjectID aggregateID = 0;
    if (Status s = system_->create_aggregate(describeAggregate(*output.uid, tapUUIDString_, clock), aggregateID); s != OK)
        return SystemCaptureError{SystemCaptureError::aggregateDeviceCreationFailed, s};
    std::optional<IOProcID> procID;
    const Status created = system_->create_io_proc(aggregateID, makeIOBlock(), procID);
    if (created != OK || !procID) {
        system_->destroy_aggregate(aggregateID);
        return SystemCaptureError{SystemCaptureError::ioProcCreationFailed, created};
    }
    watchIO(*procID);
    if (Status s = system_->device_start(aggregateID, *procID); s != OK) {
        system_->destroy_io_proc(aggregateID, *procID);
        system_->destroy_aggregate(aggregateID);
        return SystemCaptureError{SystemCaptureError::startFailed, s};
    }
    aggregateID_ = aggregateID;
    procID_ = procID;
    firstCallback_.store(true);
    log_.info("aggregate rebuilt around output " + *output.uid);
    return std::nullopt;
}

}  // namespace capture
