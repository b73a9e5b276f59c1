// The thin interface between the capture objects and the audio system: the
// property reads, tap, aggregate device and IO block calls of the computer
// audio lane, the microphone engine, and the microphone permission. One
// backend talks to PulseAudio; a scripted one serves the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace capture {

class Converter;

using ObjectID = std::uint32_t;
using Status = std::int32_t;
inline constexpr Status OK = 0;
inline constexpr ObjectID SYSTEM_OBJECT = 1;

// Transport codes: four characters packed big-endian, as the lists show them.
constexpr std::uint32_t fourcc(const char (&c)[5]) {
    return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
           (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}
inline constexpr std::uint32_t TRANSPORT_BUILT_IN = fourcc("bltn");
inline constexpr std::uint32_t TRANSPORT_AGGREGATE = fourcc("grup");
inline constexpr std::uint32_t TRANSPORT_BLUETOOTH = fourcc("blue");
inline constexpr std::uint32_t TRANSPORT_BLUETOOTH_LE = fourcc("blea");
inline constexpr std::uint32_t TRANSPORT_USB = fourcc("usb ");

enum class Property {
    devices,                // system object: every device id
    streams_input,          // device: number of input streams
    streams_output,         // device: number of output streams
    uid,                    // device: persistent uid
    name,                   // device: display name
    transport,              // device: transport code
    hidden,                 // device: 1 when hidden
    default_input,          // system object: default input device
    default_system_output,  // system object: default output device
    translate_pid,          // system object: process id (qualifier) -> process object
};

// 32-bit float audio, channels interleaved.
struct StreamFormat {
    double sample_rate = 0;
    std::uint32_t channels = 0;
    bool operator==(const StreamFormat&) const = default;
};

std::string describe(const StreamFormat& format);

// One delivered buffer; the memory belongs to the caller of the block.
struct AudioBuffer {
    const float* data = nullptr;
    std::uint32_t frames = 0;
    StreamFormat format;
};

using IOBlock = std::function<void(const AudioBuffer&)>;
using IOProcID = std::uint64_t;
// Registered by identity: removal names the very block that was added.
using ListenerBlock = std::shared_ptr<const std::function<void()>>;

struct TapDescription {
    std::vector<ObjectID> excluded_processes;
    std::string uuid;
    bool mono = false;
    bool mixdown = false;
};

struct SubDevice {
    std::string uid;
    int drift = 0;
};
struct TapEntry {
    bool drift = false;
    std::string uid;
};
// The private device that joins the tap to an output; "master" picks the
// output whose sound is recorded.
struct AggregateDescription {
    std::string name;
    std::string uid;
    std::string master;
    bool is_private = false;
    bool stacked = false;
    bool tapautostart = false;
    std::vector<SubDevice> subdevices;
    std::vector<TapEntry> taps;
    std::optional<std::string> clock;
};

// The microphone side, one per capture object, shaped like an audio engine
// with an input node: select a device, read formats, voice processing, a tap.
class MicEngine {
public:
    virtual ~MicEngine() = default;
    // Points the input at a device other than the default input; nullopt when
    // the input has no unit to select on.
    virtual std::optional<Status> set_current_device(ObjectID device) = 0;
    virtual StreamFormat input_format() = 0;
    // Nullopt on success, else the reason.
    virtual std::optional<std::string> enable_voice_processing() = 0;
    virtual bool voice_processing_enabled() = 0;
    virtual StreamFormat output_format() = 0;
    virtual void install_tap(std::uint32_t buffer_frames, std::function<void(const AudioBuffer&)> block) = 0;
    virtual void remove_tap() = 0;
    // Nullopt when started, else the engine's error.
    virtual std::optional<std::string> start() = 0;
    virtual void stop() = 0;
    // Called, on any thread, when the started input stops for good without
    // stop() (its device went away, or the sound server did), with the reason.
    virtual void on_failure(std::function<void(const std::string& reason)> handler) { (void)handler; }
};

// Property reads that belong to one enumeration of the devices. A backend
// whose reads each list the whole server answers them all from one listing.
class PropertyReader {
public:
    virtual ~PropertyReader() = default;
    virtual Status read_ids(ObjectID object, Property property, std::vector<ObjectID>& out) = 0;
    virtual Status read_u32(ObjectID object, Property property, std::uint32_t& out, std::uint32_t qualifier = 0) = 0;
    virtual Status read_string(ObjectID object, Property property, std::optional<std::string>& out) = 0;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    // A reader for one enumeration; the default passes every read through
    // to this system.
    virtual std::unique_ptr<PropertyReader> enumeration();

    virtual Status read_ids(ObjectID object, Property property, std::vector<ObjectID>& out) = 0;
    virtual Status read_u32(ObjectID object, Property property, std::uint32_t& out, std::uint32_t qualifier = 0) = 0;
    // OK with nullopt: the call succeeded without giving a string.
    virtual Status read_string(ObjectID object, Property property, std::optional<std::string>& out) = 0;

    virtual Status create_tap(const TapDescription& description, ObjectID& tap) = 0;
    virtual Status read_tap_format(ObjectID tap, StreamFormat& out) = 0;
    virtual void destroy_tap(ObjectID tap) = 0;
    virtual Status create_aggregate(const AggregateDescription& description, ObjectID& device) = 0;
    virtual void destroy_aggregate(ObjectID device) = 0;
    // OK with nullopt: the call succeeded without giving an id.
    virtual Status create_io_proc(ObjectID device, IOBlock block, std::optional<IOProcID>& proc) = 0;
    virtual void destroy_io_proc(ObjectID device, IOProcID proc) = 0;
    virtual Status device_start(ObjectID device, IOProcID proc) = 0;
    virtual void device_stop(ObjectID device, IOProcID proc) = 0;
    // Called, on any thread, when the started IO of the proc stops for good
    // without device_stop (its device went away, or the sound server did),
    // with the reason. Set before device_start.
    virtual void on_io_failure(IOProcID proc, std::function<void(const std::string& reason)> handler) {
        (void)proc;
        (void)handler;
    }
    // The block runs when the default output changes, and when the sound
    // server comes back after it was lost, since every device may have
    // changed meanwhile.
    virtual Status add_default_output_listener(const ListenerBlock& block) = 0;
    virtual void remove_default_output_listener(const ListenerBlock& block) = 0;

    virtual std::unique_ptr<MicEngine> make_mic_engine() = 0;
    // The sample-rate converter; null when it cannot be made.
    virtual std::unique_ptr<Converter> make_converter(const StreamFormat& from, const StreamFormat& to);
    // The answer may come on any thread.
    virtual void request_mic_access(std::function<void(bool granted)> answer) = 0;
};

// The backend the module uses: PulseAudio unless a test installed another.
std::shared_ptr<AudioSystem> audio_system();
void set_audio_system(std::shared_ptr<AudioSystem> system);

std::string new_uuid();

}  // namespace capture
