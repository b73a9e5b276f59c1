// The audio system on PulseAudio (or PipeWire's PulseAudio server), through
// libpulse's asynchronous API on a threaded main loop.
//
// Devices are sinks (output) and sources (input), with object id
// (kind << 24) | index. The computer-audio tap is a record stream on the
// monitor of the aggregate device's master sink, in the tap's format (the
// default sink's rate and channels when the tap was made); the default-output
// listener is a server subscription, which also reports the server's return
// after a loss (the connection is tried again meanwhile). The microphone
// engine is a record stream on the chosen source, with voice processing done
// in process.
#pragma once

#include <memory>

#include "audio_system.h"

namespace capture {

class PulseSystem : public AudioSystem {
public:
    PulseSystem();
    ~PulseSystem() override;

    std::unique_ptr<PropertyReader> enumeration() override;
    Status read_ids(ObjectID object, Property property, std::vector<ObjectID>& out) override;
    Status read_u32(ObjectID object, Property property, std::uint32_t& out, std::uint32_t qualifier) override;
    Status read_string(ObjectID object, Property property, std::optional<std::string>& out) override;
    Status create_tap(const TapDescription& description, ObjectID& tap) override;
    Status read_tap_format(ObjectID tap, StreamFormat& out) override;
    void destroy_tap(ObjectID tap) override;
    Status create_aggregate(const AggregateDescription& description, ObjectID& device) override;
    void destroy_aggregate(ObjectID device) override;
    Status create_io_proc(ObjectID device, IOBlock block, std::optional<IOProcID>& proc) override;
    void destroy_io_proc(ObjectID device, IOProcID proc) override;
    Status device_start(ObjectID device, IOProcID proc) override;
    void device_stop(ObjectID device, IOProcID proc) override;
    void on_io_failure(IOProcID proc, std::function<void(const std::string&)> handler) override;
    Status add_default_output_listener(const ListenerBlock& block) override;
    void remove_default_output_listener(const ListenerBlock& block) override;
    std::unique_ptr<MicEngine> make_mic_engine() override;
    void request_mic_access(std::function<void(bool granted)> answer) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace capture
