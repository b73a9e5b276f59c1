// An in-memory audio system for tests: devices and defaults as scripted,
// failure injection per call, buffers pushed by the test through the
// running IO blocks and taps, and a record of every call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio_system.h"

namespace capture {

struct ScriptedDevice {
    ObjectID id = 0;
    std::optional<std::string> uid;  // none: the read fails
    std::optional<std::string> name;
    std::uint32_t input_streams = 0;
    std::uint32_t output_streams = 0;
    std::optional<std::uint32_t> transport = 0;
    std::optional<std::uint32_t> hidden = 0;
};

class ScriptedSystem : public AudioSystem {
public:
    // -- script ---------------------------------------------------------
    void add_device(ScriptedDevice device);
    void set_default_input(std::optional<ObjectID> id);
    void set_default_output(std::optional<ObjectID> id);  // none: the read fails
    // A call that fails from now on with the status: "devices", "streams",
    // "own_process", "create_tap", "tap_format", "create_aggregate",
    // "create_io_proc", "device_start", "add_listener", "default_output".
    void fail(const std::string& call, Status status);
    void clear_failure(const std::string& call);
    void io_proc_without_id(bool on);
    void set_own_process(std::optional<ObjectID> id) { own_process_ = id; }
    void set_tap_format(StreamFormat format) { tap_format_ = format; }
    void refuse_converters(bool on) { refuse_converters_ = on; }
    // The next `count` conversions fail, with the reason or without one.
    void fail_conversions(int count, std::optional<std::string> reason);

    // Microphone engine script.
    StreamFormat mic_input{48000, 1};
    StreamFormat mic_output{48000, 1};
    StreamFormat mic_vp_output{48000, 1};  // output format once voice processing is on
    std::optional<std::string> mic_vp_refusal;
    std::optional<std::string> mic_start_failure;
    std::optional<Status> mic_select_status = OK;  // none: no unit to select on

    // Permission: answered at once as set, or held until answer_mic_access().
    void set_mic_access(std::optional<bool> answer);
    void answer_mic_access(bool granted);
    bool wait_mic_access_requested(std::size_t count);

    // -- driving --------------------------------------------------------
    // Hands one buffer to every started IO block, on the calling thread.
    std::size_t push_io(const AudioBuffer& buffer);
    // Hands one buffer to the installed tap of every started engine.
    std::size_t push_mic(const AudioBuffer& buffer);
    void change_default_output(ObjectID id);
    // Runs the action once, at the start of the next such call ("add_listener").
    void before(const std::string& call, std::function<void()> action);
    // The server goes away: every started IO ends with the reason and every
    // call that can fail fails with SERVER_GONE, until restore_server(),
    // which notifies the listeners as the real server's return does.
    void lose_server(const std::string& reason);
    void restore_server();
    static constexpr Status SERVER_GONE = -6;
    bool wait_for_call(const std::string& call, std::size_t count = 1);

    // -- record ---------------------------------------------------------
    std::vector<std::string> calls() const;
    std::size_t count(const std::string& call) const;
    std::vector<AggregateDescription> aggregates() const;
    std::vector<TapDescription> taps() const;
    std::size_t listeners() const;
    std::size_t running_io() const;

    // -- AudioSystem ----------------------------------------------------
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
    std::unique_ptr<Converter> make_converter(const StreamFormat& from, const StreamFormat& to) override;

    // Used by the scripted engines and converters.
    void record(const std::string& call);
    struct Shared;

private:
    std::optional<Status> failure(const std::string& call) const;
    const ScriptedDevice* device(ObjectID id) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ScriptedDevice> devices_;
    std::optional<ObjectID> default_input_;
    std::optional<ObjectID> default_output_;
    std::map<std::string, Status> failures_;
    bool io_proc_without_id_ = false;
    std::optional<ObjectID> own_process_ = 77;
    StreamFormat tap_format_{48000, 1};
    bool refuse_converters_ = false;
    int conversion_failures_ = 0;
    std::optional<std::string> conversion_failure_reason_;
    ObjectID next_object_ = 100;
    IOProcID next_proc_ = 1;
    std::map<IOProcID, std::pair<ObjectID, IOBlock>> procs_;
    std::set<IOProcID> started_;
    std::map<IOProcID, std::function<void(const std::string&)>> io_failure_;
    std::map<std::string, std::function<void()>> before_;
    bool server_gone_ = false;
    std::vector<ListenerBlock> listeners_;
    std::vector<AggregateDescription> aggregates_;
    std::vector<TapDescription> taps_;
    std::vector<std::string> calls_;
    std::optional<bool> mic_access_ = true;
    std::vector<std::function<void(bool)>> pending_access_;
    std::size_t access_requests_ = 0;

    friend class ScriptedMicEngine;
    friend class ScriptedConverter;
    struct Tap {
        std::function<void(const AudioBuffer&)> block;
        bool started = false;
    };
    std::map<int, Tap> mic_taps_;
    int next_engine_ = 1;
};

}  // namespace capture
