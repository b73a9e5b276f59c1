#include "pulse/pulse_system.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "converter.h"
#include "log.h"
#include "voice_processor.h"

namespace capture {
namespace {

constexpr std::uint32_t KIND_SINK = 1;
constexpr std::uint32_t KIND_SOURCE = 2;
constexpr std::uint32_t KIND_TAP = 3;
constexpr std::uint32_t KIND_AGGREGATE = 4;
// The top 8 bits hold the kind and the low 24 the index, because the server numbers sinks and
// sources separately: sink 5 is 0x01000005 and source 5 is 0x02000005.
constexpr ObjectID make_id(std::uint32_t kind, std::uint32_t index) { return (kind << 24) | (index & 0xFFFFFF); }
constexpr std::uint32_t kind_of(ObjectID id) { return id >> 24; }

// Statuses of this backend: the server's error codes, negated, so that they
// never collide with OK.
Status failure_status(pa_context* context) {
    const int error = context ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED;
    return -(error ? error : PA_ERR_UNKNOWN);
}
constexpr Status NO_ENTITY = -PA_ERR_NOENTITY;
constexpr Status NOT_SUPPORTED = -PA_ERR_NOTSUPPORTED;
constexpr Status TIMED_OUT = -PA_ERR_TIMEOUT;

// How long one call may wait for the server: a server that stops answering
// (frozen, or stopped with SIGSTOP) fails the call, which takes its failure
// path, instead of holding the caller (the UI thread, for list_inputs).
constexpr pa_usec_t SERVER_DEADLINE = 2 * PA_USEC_PER_SEC;

// The computer-audio stream is read in 10 ms fragments.
constexpr double IO_FRAGMENT_SECONDS = 0.01;

// A lost server is tried again after 0.1 s, then twice as long each time up
// to 2 s; an attempt that is still connecting after 5 s is given up.
constexpr pa_usec_t RETRY_FIRST = 100 * PA_USEC_PER_MSEC;
constexpr pa_usec_t RETRY_LONGEST = 2 * PA_USEC_PER_SEC;
constexpr pa_usec_t CONNECT_DEADLINE = 5 * PA_USEC_PER_SEC;

struct MainloopFree {
    // Stopping waits for the loop's thread to end, so this must run without the loop lock and from
    // another thread.
    void operator()(pa_threaded_mainloop* loop) const {
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }
};
struct ContextFree {
    void operator()(pa_context* context) const {
        // The callbacks are cleared first, because disconnecting changes the context's state and
        // would otherwise call back into user data that may be going away.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct StreamFree {
    void operator()(pa_stream* stream) const {
        // This runs while the owning RecordStream is being destroyed, so the callbacks that take
        // it as user data must go before the disconnect. Callers hold the loop lock.
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};
// Wakes the caller waiting on the main loop once the deadline has passed.
// Made and destroyed with the loop lock held, off the loop thread.
class Deadline {
public:
    explicit Deadline(pa_threaded_mainloop* loop, pa_usec_t after = SERVER_DEADLINE)
        : loop_(loop), api_(pa_threaded_mainloop_get_api(loop)) {
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), after);
        event_ = api_->time_new(api_, &when, &Deadline::fire, this);
    }
    ~Deadline() {
        if (event_) api_->time_free(event_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool passed() const { return passed_; }

private:
    static void fire(pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
        auto* self = static_cast<Deadline*>(user);
        self->passed_ = true;
        pa_threaded_mainloop_signal(self->loop_, 0);
    }
    pa_threaded_mainloop* loop_;
    pa_mainloop_api* api_;
    pa_time_event* event_ = nullptr;
    bool passed_ = false;
};

struct OperationFree {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
using Operation = std::unique_ptr<pa_operation, OperationFree>;

// The first match wins, so the order of the tests matters: a combined sink counts as an aggregate
// even if its bus is usb, and Bluetooth goes before both. 0 means that no test matched.
std::uint32_t transport_of(pa_proplist* props, const char* driver) {
    auto get = [&](const char* key) {
        const char* value = pa_proplist_gets(props, key);
        return std::string(value ? value : "");
    };
    const std::string bus = get("device.bus");
    if (bus == "bluetooth" || get("device.api") == "bluez") return TRANSPORT_BLUETOOTH;
    // pa_proplist_contains returns a negative value on an error, hence the comparison with 1
    // instead of a plain truth test.
    if ((driver && std::strstr(driver, "combine")) || pa_proplist_contains(props, "combine.slaves") == 1)
        return TRANSPORT_AGGREGATE;
    if (bus == "usb") return TRANSPORT_USB;
    if (get("device.form_factor") == "internal" || bus == "pci") return TRANSPORT_BUILT_IN;
    return 0;
}

struct PulseDevice {
    ObjectID id = 0;
    std::string name;
    std::optional<std::string> description;
    bool sink = false;
    bool monitor = false;
    std::uint32_t transport = 0;
    StreamFormat format;
    pa_channel_map map{};  // the device's own channel positions
    std::string monitor_source;
};

struct Snapshot {
    std::vector<PulseDevice> devices;
    std::string default_sink;
    std::string default_source;
    // The pointer leads into devices, so it is valid only as long as this snapshot lives.
    const PulseDevice* by_id(ObjectID id) const {
        for (const auto& d : devices)
            if (d.id == id) return &d;
        return nullptr;
    }
    // The kind is part of the match, so a source cannot answer a question about a sink.
    const PulseDevice* by_name(const std::string& name, bool sink) const {
        for (const auto& d : devices)
            if (d.name == name && d.sink == sink) return &d;
        return nullptr;
    }
};

// Holds the main loop lock, except on the main loop's own thread, which
// already holds it while it runs callbacks.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop), held_(!pa_threaded_mainloop_in_thread(loop)) {
        if (held_) pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() {
        if (held_) pa_threaded_mainloop_unlock(loop_);
    }
    // False on the loop's own thread. Waiting there is impossible, since the callbacks that would
    // end the wait run on that same thread.
    bool waitable() const { return held_; }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
    bool held_;
};

// A record stream whose fragments go to on_data, on the main loop thread.
struct RecordStream {
    std::unique_ptr<pa_stream, StreamFree> stream;
    std::function<void(const float*, std::uint32_t)> on_data;
    // Set once the stream is ready: the server ended it (its device was
    // removed, or the server itself went away). Not called for our own disconnect.
    std::function<void(int error)> on_failed;
    pa_threaded_mainloop* loop = nullptr;
    std::uint32_t channels = 1;

    // Takes all waiting fragments, not just one. A frame is one 4-byte sample per channel, so 3840
    // bytes of stereo are 3840 / 8 = 480 frames.
    static void read(pa_stream* s, std::size_t, void* user) {
        auto* self = static_cast<RecordStream*>(user);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes mean that the buffer is empty, and then there is no fragment to drop.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (no data) is dropped like a fragment.
            if (data) self->on_data(static_cast<const float*>(data), std::uint32_t(bytes / (4 * self->channels)));
            pa_stream_drop(s);
        }
    }
    static void state(pa_stream* s, void* user) {
        auto* self = static_cast<RecordStream*>(user);
        // Wakes open_record, which waits for the stream to become ready or to fail.
        pa_threaded_mainloop_signal(self->loop, 0);
        // The handler is moved out before it runs. It therefore fires at most once, and it stays
        // alive even if it releases this stream, which clears on_failed.
        if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->on_failed) std::exchange(self->on_failed, nullptr)(pa_context_errno(pa_stream_get_context(s)));
    }
};

}  // namespace

struct PulseSystem::Impl {
    // Declared before the context so that it is destroyed after it; contexts and streams cannot
    // outlive their loop.
    std::unique_ptr<pa_threaded_mainloop, MainloopFree> loop{pa_threaded_mainloop_new()};
    std::unique_ptr<pa_context, ContextFree> context;  // under the loop lock

    std::mutex mutex;  // the maps below; never held while taking the loop lock
    struct Tap {
        std::string uuid;
        StreamFormat format;
    };
    struct Aggregate {
        std::string master;
        std::string tap_uuid;
    };
    struct Proc {
        ObjectID device = 0;
        IOBlock block;
        std::unique_ptr<RecordStream> stream;
        std::function<void(const std::string&)> on_failure;
    };
    std::map<ObjectID, Tap> taps;
    std::map<ObjectID, Aggregate> aggregates;
    std::map<IOProcID, Proc> procs;
    std::vector<ListenerBlock> listeners;
    // Numbers both taps and aggregates; the kind bits added by make_id keep them apart from the
    // server's devices.
    std::uint32_t next_object = 1;
    IOProcID next_proc = 1;
    // Streams released on the loop's own thread wait here, so no stream is
    // freed inside its own callback.
    std::vector<std::unique_ptr<RecordStream>> released;
    std::string default_sink;  // as last seen by the listener; loop lock
    bool subscribed = false;   // loop lock

    // The connection's history, under the loop lock: once a ready connection
    // is lost, it is tried again for as long as a listener follows the
    // server, and the listeners hear of its return.
    const Logger log{"SoundServer"};
    bool was_ready = false;
    bool lost = false;
    pa_time_event* retry = nullptr;
    pa_usec_t backoff = RETRY_FIRST;
    pa_usec_t attempt_began = 0;

    Impl() {
        if (loop) pa_threaded_mainloop_start(loop.get());
    }
    ~Impl() {
        if (!loop) return;
        {
            LoopLock lock(loop.get());
            if (retry) {
                pa_threaded_mainloop_get_api(loop.get())->time_free(retry);
                retry = nullptr;
            }
            procs.clear();
            released.clear();
            context.reset();
        }
    }

    static void succeeded(pa_context*, int, void* user) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0);
    }

    // Loop lock held: a new context, connecting; context_state hears how it goes.
    bool begin_connect() {
        context.reset(pa_context_new(pa_threaded_mainloop_get_api(loop.get()), "Sonaline"));
        subscribed = false;
        if (!context) return false;
        attempt_began = pa_rtclock_now();
        pa_context_set_state_callback(context.get(), &Impl::context_state, this);
        if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            context.reset();
            return false;
        }
        return true;
    }

    bool following() {
        std::lock_guard lock(mutex);
        return !listeners.empty();
    }

    void notify_listeners() {
        std::vector<ListenerBlock> blocks;
        {
            std::lock_guard lock(mutex);
            blocks = listeners;
        }
        for (const auto& block : blocks) (*block)();
    }

    // On the loop thread, or inside pa_context_connect.
    static void context_state(pa_context* c, void* user) {
        auto* self = static_cast<Impl*>(user);
        pa_threaded_mainloop_signal(self->loop.get(), 0);
        const pa_context_state_t state = pa_context_get_state(c);
        if (state == PA_CONTEXT_READY) self->on_ready(c);
        else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) self->on_lost(c);
    }

    void on_lost(pa_context* c) {
        if (std::exchange(was_ready, false)) {
            lost = true;
            log.error(std::string("sound server connection lost: ") + pa_strerror(pa_context_errno(c)));
        }
        if (lost && following()) schedule_retry();
    }

    // After a loss, the server's return reaches the listeners like a new
    // default output: whatever they followed may be anything now.
    void on_ready(pa_context* c) {
        was_ready = true;
        backoff = RETRY_FIRST;
        if (!std::exchange(lost, false)) return;
        log.info("sound server connection restored");
        if (!following()) return;
        pa_context_set_subscribe_callback(c, &Impl::subscription, this);
        if (auto* op = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) pa_operation_unref(op);
        if (auto* op = pa_context_get_server_info(c, &Impl::server_back, this)) pa_operation_unref(op);
        subscribed = true;
    }

    void schedule_retry() {
        if (retry) return;
        timeval at;
        pa_timeval_add(pa_gettimeofday(&at), backoff);
        auto* api = pa_threaded_mainloop_get_api(loop.get());
        retry = api->time_new(api, &at, &Impl::retry_now, this);
        backoff = std::min(backoff * 2, RETRY_LONGEST);
    }

    static void retry_now(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* user) {
        auto* self = static_cast<Impl*>(user);
        api->time_free(event);
        self->retry = nullptr;
        if (!self->following()) return;
        const pa_context_state_t state =
            self->context ? pa_context_get_state(self->context.get()) : PA_CONTEXT_UNCONNECTED;
        if (state == PA_CONTEXT_READY) return;
        const bool under_way = PA_CONTEXT_IS_GOOD(state) && pa_rtclock_now() - self->attempt_began < CONNECT_DEADLINE;
        if (!under_way) self->begin_connect();
        // Also the deadline of the attempt just begun.
        self->schedule_retry();
    }

    static void server_back(pa_context*, const pa_server_info* info, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (info) self->default_sink = info->default_sink_name ? info->default_sink_name : "";
        self->notify_listeners();
    }

    // Loop lock held, off the loop thread.
    bool connected(const Deadline& deadline) {
        if (!loop) return false;
        const pa_context_state_t now = context ? pa_context_get_state(context.get()) : PA_CONTEXT_UNCONNECTED;
        if (now == PA_CONTEXT_READY) return true;
        // An attempt of the reconnection under way is waited for, not replaced.
        if (!PA_CONTEXT_IS_GOOD(now) && !begin_connect()) return false;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context.get());
            if (state == PA_CONTEXT_READY) return true;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                context.reset();
                return false;
            }
            if (deadline.passed()) {
                context.reset();
                return false;
            }
            pa_threaded_mainloop_wait(loop.get());
        }
    }

    // A late answer to a cancelled operation calls nothing, so the caller's
    // query may go once this returns.
    bool finish(Operation op, const Deadline& deadline) {
        if (!op) return false;
        while (pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING) {
            if (deadline.passed()) {
                pa_operation_cancel(op.get());
                return false;
            }
            pa_threaded_mainloop_wait(loop.get());
        }
        return pa_operation_get_state(op.get()) == PA_OPERATION_DONE;
    }

    Status failed(const Deadline& deadline) { return deadline.passed() ? TIMED_OUT : failure_status(context.get()); }

    // User data of the info callbacks: where the answer goes and which loop to signal. It lives on
    // the caller's stack, so the caller must see its operations finished before it returns.
    struct Query {
        Snapshot* snapshot;
        pa_threaded_mainloop* loop;
    };

    static void server_info(pa_context*, const pa_server_info* info, void* user) {
        auto* q = static_cast<Query*>(user);
        if (info) {
            q->snapshot->default_sink = info->default_sink_name ? info->default_sink_name : "";
            q->snapshot->default_source = info->default_source_name ? info->default_source_name : "";
        }
        pa_threaded_mainloop_signal(q->loop, 0);
    }
    static void sink_info(pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* q = static_cast<Query*>(user);
        if (eol || !info) {
            pa_threaded_mainloop_signal(q->loop, 0);
            return;
        }
        PulseDevice d;
        d.id = make_id(KIND_SINK, info->index);
        d.name = info->name ? info->name : "";
        if (const char* desc = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_DESCRIPTION)) d.description = desc;
        else if (info->description) d.description = info->description;
        d.sink = true;
        d.transport = transport_of(info->proplist, info->driver);
        d.format = StreamFormat{double(info->sample_spec.rate), info->sample_spec.channels};
        d.map = info->channel_map;
        d.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
        q->snapshot->devices.push_back(std::move(d));
    }
    static void source_info(pa_context*, const pa_source_info* info, int eol, void* user) {
        auto* q = static_cast<Query*>(user);
        if (eol || !info) {
            pa_threaded_mainloop_signal(q->loop, 0);
            return;
        }
        PulseDevice d;
        d.id = make_id(KIND_SOURCE, info->index);
        d.name = info->name ? info->name : "";
        if (const char* desc = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_DESCRIPTION)) d.description = desc;
        else if (info->description) d.description = info->description;
        d.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        d.transport = transport_of(info->proplist, info->driver);
        d.format = StreamFormat{double(info->sample_spec.rate), info->sample_spec.channels};
        d.map = info->channel_map;
        q->snapshot->devices.push_back(std::move(d));
    }

    // A fresh read of the server: nothing is cached between calls.
    std::optional<Snapshot> snapshot(Status& status) {
        LoopLock lock(loop.get());
        if (!lock.waitable()) {
            status = NOT_SUPPORTED;
            return std::nullopt;
        }
        const Deadline deadline(loop.get());
        if (!connected(deadline)) {
            status = failed(deadline);
            return std::nullopt;
        }
        Snapshot snap;
        Query q{&snap, loop.get()};
        Operation server(pa_context_get_server_info(context.get(), &Impl::server_info, &q));
        Operation sinks(pa_context_get_sink_info_list(context.get(), &Impl::sink_info, &q));
        Operation sources(pa_context_get_source_info_list(context.get(), &Impl::source_info, &q));
        // Each one is finished (or cancelled) before q goes.
        const bool ok =
            finish(std::move(server), deadline) & finish(std::move(sinks), deadline) & finish(std::move(sources), deadline);
        if (!ok) {
            status = failed(deadline);
            return std::nullopt;
        }
        status = OK;
        return snap;
    }

    // Loop lock held, off the loop thread. The stream records the device's
    // own channels (`map`, its positions) at `rate`: asked for another layout,
    // the server remaps by position, and channels it has no rule for (aux0,
    // aux1, ...) would come out as silence. The caller mixes them down.
    std::unique_ptr<RecordStream> open_record(const std::string& source, double rate, const pa_channel_map& map,
                                              std::uint32_t fragment_frames,
                                              std::function<void(const float*, std::uint32_t)> on_data, Status& status,
                                              const Deadline& deadline) {
        if (!connected(deadline)) {
            status = failed(deadline);
            return nullptr;
        }
        if (!pa_channel_map_valid(&map)) {
            status = NOT_SUPPORTED;
            return nullptr;
        }
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(rate), map.channels};
        auto record = std::make_unique<RecordStream>();
        record->loop = loop.get();
        record->channels = map.channels;
        record->on_data = std::move(on_data);
        record->stream.reset(pa_stream_new(context.get(), "Sonaline capture", &spec, &map));
        if (!record->stream) {
            status = failure_status(context.get());
            return nullptr;
        }
        pa_stream_set_state_callback(record->stream.get(), &RecordStream::state, record.get());
        pa_stream_set_read_callback(record->stream.get(), &RecordStream::read, record.get());
        pa_buffer_attr attr;
        std::memset(&attr, 0xFF, sizeof attr);
        attr.fragsize = fragment_frames * 4 * map.channels;
        // Without DONT_MOVE the server would move the stream onto another
        // device when this one goes away, and the lane would caption the
        // wrong sound.
        const auto flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(record->stream.get(), source.c_str(), &attr, flags) < 0) {
            status = failure_status(context.get());
            return nullptr;
        }
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(record->stream.get());
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state) || deadline.passed()) {
                status = failed(deadline);
                return nullptr;
            }
            pa_threaded_mainloop_wait(loop.get());
        }
        status = OK;
        return record;
    }

    // Ends a stream from either kind of thread; null is ignored. Off the loop thread it is freed
    // under the lock, along with the parked ones. On the loop thread it is silenced, disconnected
    // and parked until a later release() or the destructor. The mutex must not be held by the
    // caller.
    void release(std::unique_ptr<RecordStream> stream) {
        if (!stream) return;
        LoopLock lock(loop.get());
        if (lock.waitable()) {
            stream.reset();
            released.clear();
        } else {
            // With the read callback and on_failed gone, neither data nor a failure reaches the
            // stream's owner, which may be destroyed while the stream is still parked.
            pa_stream_set_read_callback(stream->stream.get(), nullptr, nullptr);
            stream->on_failed = nullptr;
            pa_stream_disconnect(stream->stream.get());
            released.push_back(std::move(stream));
        }
    }

    static void subscription(pa_context* c, pa_subscription_event_type_t type, std::uint32_t, void* user) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
        if (auto* op = pa_context_get_server_info(c, &Impl::server_changed, user)) pa_operation_unref(op);
    }
    static void server_changed(pa_context*, const pa_server_info* info, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (!info) return;
        const std::string now = info->default_sink_name ? info->default_sink_name : "";
        if (now == self->default_sink) return;
        self->default_sink = now;
        self->notify_listeners();
    }
};

namespace {

// The answers of one listing of the server.
Status answer_ids(const Snapshot& snap, ObjectID object, Property property, std::vector<ObjectID>& out) {
    if (object != SYSTEM_OBJECT || property != Property::devices) return NOT_SUPPORTED;
    out.clear();
    for (const auto& d : snap.devices) out.push_back(d.id);
    return OK;
}

Status answer_u32(const Snapshot& snap, ObjectID object, Property property, std::uint32_t& out) {
    if (object == SYSTEM_OBJECT) {
        const bool input = property == Property::default_input;
        if (!input && property != Property::default_system_output) return NOT_SUPPORTED;
        const auto* d = snap.by_name(input ? snap.default_source : snap.default_sink, !input);
        if (!d) return NO_ENTITY;
        out = d->id;
        return OK;
    }
    const auto* d = snap.by_id(object);
    if (!d) return NO_ENTITY;
    switch (property) {
        case Property::streams_input: out = d->sink ? 0 : 1; return OK;
        case Property::streams_output: out = d->sink ? 1 : 0; return OK;
        case Property::transport: out = d->transport; return OK;
        case Property::hidden: out = d->monitor ? 1 : 0; return OK;
        default: return NOT_SUPPORTED;
    }
}

Status answer_string(const Snapshot& snap, ObjectID object, Property property, std::optional<std::string>& out) {
    const auto* d = snap.by_id(object);
    if (!d) return NO_ENTITY;
    if (property == Property::uid) {
        out = d->name;
        return OK;
    }
    if (property == Property::name) {
        if (!d->description) return NO_ENTITY;
        out = d->description;
        return OK;
    }
    return NOT_SUPPORTED;
}

bool is_translate_pid(ObjectID object, Property property) {
    return object == SYSTEM_OBJECT && property == Property::translate_pid;
}

// One enumeration: the server is listed at the first read, and every read
// of the enumeration is answered from that listing (or fails as it did).
class SnapshotReader : public PropertyReader {
public:
    explicit SnapshotReader(std::shared_ptr<PulseSystem::Impl> impl) : impl_(std::move(impl)) {}

    Status read_ids(ObjectID object, Property property, std::vector<ObjectID>& out) override {
        const Snapshot* snap = listing();
        return snap ? answer_ids(*snap, object, property, out) : status_;
    }
    Status read_u32(ObjectID object, Property property, std::uint32_t& out, std::uint32_t) override {
        if (is_translate_pid(object, property)) {
            out = 0;
            return OK;
        }
        const Snapshot* snap = listing();
        return snap ? answer_u32(*snap, object, property, out) : status_;
    }
    Status read_string(ObjectID object, Property property, std::optional<std::string>& out) override {
        const Snapshot* snap = listing();
        return snap ? answer_string(*snap, object, property, out) : status_;
    }

private:
    const Snapshot* listing();

    std::shared_ptr<PulseSystem::Impl> impl_;
    bool listed_ = false;
    std::optional<Snapshot> snapshot_;
    Status status_ = OK;
};

}  // namespace

// The Impl is shared with the microphone engines and lasts until the last owner is gone, even if
// that is an engine outliving this object.
PulseSystem::PulseSystem() : impl_(std::make_shared<Impl>()) {}
PulseSystem::~PulseSystem() = default;

const Snapshot* SnapshotReader::listing() {
    if (!listed_) {
        snapshot_ = impl_->snapshot(status_);
        listed_ = true;
    }
    return snapshot_ ? &*snapshot_ : nullptr;
}

std::unique_ptr<PropertyReader> PulseSystem::enumeration() { return std::make_unique<SnapshotReader>(impl_); }

Status PulseSystem::read_ids(ObjectID object, Property property, std::vector<ObjectID>& out) {
    return SnapshotReader(impl_).read_ids(object, property, out);
}

Status PulseSystem::read_u32(ObjectID object, Property property, std::uint32_t& out, std::uint32_t qualifier) {
    return SnapshotReader(impl_).read_u32(object, property, out, qualifier);
}

Status PulseSystem::read_string(ObjectID object, Property property, std::optional<std::string>& out) {
    return SnapshotReader(impl_).read_string(object, property, out);
}

Status PulseSystem::create_tap(const TapDescription& description, ObjectID& tap) {
    // The tap's format is the default output's rate and channel count; the
    // stream keeps it across rebuilds and the server converts to it.
    Status status = OK;
    // Read before the mutex is taken, because snapshot() needs the loop lock.
    auto snap = impl_->snapshot(status);
    if (!snap) return status;
    const auto* sink = snap->by_name(snap->default_sink, true);
    if (!sink) return NO_ENTITY;
    std::lock_guard lock(impl_->mutex);
    tap = make_id(KIND_TAP, impl_->next_object++);
    impl_->taps[tap] = Impl::Tap{description.uuid, sink->format};
    return OK;
}

Status PulseSystem::read_tap_format(ObjectID tap, StreamFormat& out) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->taps.find(tap);
    if (it == impl_->taps.end()) return NO_ENTITY;
    out = it->second.format;
    return OK;
}

void PulseSystem::destroy_tap(ObjectID tap) {
    std::lock_guard lock(impl_->mutex);
    impl_->taps.erase(tap);
}

Status PulseSystem::create_aggregate(const AggregateDescription& description, ObjectID& device) {
    // An aggregate stands for one sink and one tap: the first tap is used, and an empty list
    // leaves nothing to record.
    if (description.taps.empty()) return NOT_SUPPORTED;
    std::lock_guard lock(impl_->mutex);
    device = make_id(KIND_AGGREGATE, impl_->next_object++);
    impl_->aggregates[device] = Impl::Aggregate{description.master, description.taps.front().uid};
    return OK;
}

void PulseSystem::destroy_aggregate(ObjectID device) {
    // Only the record goes. A running stream belongs to its proc and goes on until device_stop.
    std::lock_guard lock(impl_->mutex);
    impl_->aggregates.erase(device);
}

Status PulseSystem::create_io_proc(ObjectID device, IOBlock block, std::optional<IOProcID>& proc) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->aggregates.count(device)) return NO_ENTITY;
    proc = impl_->next_proc++;
    impl_->procs[*proc] = Impl::Proc{device, std::move(block), nullptr, nullptr};
    return OK;
}

void PulseSystem::destroy_io_proc(ObjectID device, IOProcID proc) {
    // The stream is released first, while the mutex is free. Erasing the proc with the stream
    // still in it would free the stream under the mutex and without the loop lock.
    device_stop(device, proc);
    std::lock_guard lock(impl_->mutex);
    impl_->procs.erase(proc);
}

Status PulseSystem::device_start(ObjectID device, IOProcID proc) {
    std::string master;
    StreamFormat format;
    IOBlock block;
    std::function<void(const std::string&)> on_failure;
    {
        std::lock_guard lock(impl_->mutex);
        auto aggregate = impl_->aggregates.find(device);
        auto entry = impl_->procs.find(proc);
        if (aggregate == impl_->aggregates.end() || entry == impl_->procs.end()) return NO_ENTITY;
        master = aggregate->second.master;
        bool found = false;
        for (const auto& [id, tap] : impl_->taps)
            if (tap.uuid == aggregate->second.tap_uuid) {
                format = tap.format;
                found = true;
            }
        if (!found) return NO_ENTITY;
        block = entry->second.block;
        on_failure = entry->second.on_failure;
    }
    Status status = OK;
    auto snap = impl_->snapshot(status);
    if (!snap) return status;
    const auto* sink = snap->by_name(master, true);
    if (!sink || sink->monitor_source.empty()) return NO_ENTITY;
    const auto* monitor = snap->by_name(sink->monitor_source, false);
    const pa_channel_map map = monitor ? monitor->map : sink->map;
    std::unique_ptr<RecordStream> stream;
    {
        LoopLock lock(impl_->loop.get());
        if (!lock.waitable()) return NOT_SUPPORTED;
        const Deadline deadline(impl_->loop.get());
        const auto fragment = std::uint32_t(format.sample_rate * IO_FRAGMENT_SECONDS);
        // The block gets the tap's channel count; a device with another
        // count (the tap was made on a different default output) is folded
        // to it, every channel the mean of the device's, so that the
        // converter's mean keeps the level.
        std::vector<float> folded;
        stream = impl_->open_record(
            sink->monitor_source, format.sample_rate, map, fragment,
            [block, format, channels = std::uint32_t(map.channels), folded](const float* data, std::uint32_t frames) mutable {
                if (channels == format.channels) return block(AudioBuffer{data, frames, format});
                folded.resize(std::size_t(frames) * format.channels);
                for (std::uint32_t f = 0; f < frames; ++f) {
                    float sum = 0;
                    for (std::uint32_t c = 0; c < channels; ++c) sum += data[std::size_t(f) * channels + c];
                    for (std::uint32_t c = 0; c < format.channels; ++c)
                        folded[std::size_t(f) * format.channels + c] = sum / float(channels);
                }
                block(AudioBuffer{folded.data(), frames, format});
            },
            status, deadline);
        if (stream && on_failure)
            stream->on_failed = [on_failure](int error) {
                on_failure(std::string("the input stream ended: ") + pa_strerror(error));
            };
    }
    if (!stream) return status;
    std::unique_ptr<RecordStream> previous;
    {
        std::lock_guard lock(impl_->mutex);
        auto entry = impl_->procs.find(proc);
        if (entry == impl_->procs.end()) {
            previous = std::move(stream);
        } else {
            previous = std::move(entry->second.stream);
            entry->second.stream = std::move(stream);
        }
    }
    impl_->release(std::move(previous));
    return OK;
}

void PulseSystem::device_stop(ObjectID, IOProcID proc) {
    std::unique_ptr<RecordStream> stream;
    {
        // The proc stays registered and can be started again. For an unknown or already stopped
        // proc the pointer stays null and release() does nothing.
        std::lock_guard lock(impl_->mutex);
        auto entry = impl_->procs.find(proc);
        if (entry != impl_->procs.end()) stream = std::move(entry->second.stream);
    }
    impl_->release(std::move(stream));
}

void PulseSystem::on_io_failure(IOProcID proc, std::function<void(const std::string&)> handler) {
    std::lock_guard lock(impl_->mutex);
    if (auto entry = impl_->procs.find(proc); entry != impl_->procs.end()) entry->second.on_failure = std::move(handler);
}

Status PulseSystem::add_default_output_listener(const ListenerBlock& block) {
    {
        LoopLock lock(impl_->loop.get());
        if (!lock.waitable()) return NOT_SUPPORTED;
        const Deadline deadline(impl_->loop.get());
        if (!impl_->connected(deadline)) return impl_->failed(deadline);
        if (!impl_->subscribed) {
            pa_context_set_subscribe_callback(impl_->context.get(), &Impl::subscription, impl_.get());
            Snapshot snap;
            Impl::Query q{&snap, impl_->loop.get()};
            const bool ok =
                impl_->finish(Operation(pa_context_get_server_info(impl_->context.get(), &Impl::server_info, &q)), deadline) &&
                impl_->finish(Operation(pa_context_subscribe(impl_->context.get(), PA_SUBSCRIPTION_MASK_SERVER,
                                                             &Impl::succeeded, impl_->loop.get())),
                              deadline);
            if (!ok) return impl_->failed(deadline);
            impl_->default_sink = snap.default_sink;
            impl_->subscribed = true;
        }
    }
    std::lock_guard lock(impl_->mutex);
    impl_->listeners.push_back(block);
    return OK;
}

void PulseSystem::remove_default_output_listener(const ListenerBlock& block) {
    std::lock_guard lock(impl_->mutex);
    // Removes each entry equal to block. server_changed works on a copy of the list, so a round
    // already under way may still call it after this returns.
    std::erase(impl_->listeners, block);
}

void PulseSystem::request_mic_access(std::function<void(bool granted)> answer) {
    // The PulseAudio client API has no permission of its own to ask for.
    answer(true);
}

namespace {

// The microphone: a record stream on the chosen source. Buffers are gathered
// into tap buffers of the requested size; with voice processing they are
// processed 10 ms at a time, with what the default output plays as the echo
// reference.
class PulseMicEngine : public MicEngine {
public:
    explicit PulseMicEngine(std::shared_ptr<PulseSystem::Impl> impl) : impl_(std::move(impl)) {}
    // The stream callbacks hold this engine's address, so they must be cut off before its members
    // go.
    ~PulseMicEngine() override { stop(); }

    // Remembers the source by name and opens nothing yet; a sink is refused. The returned optional
    // holds a status in each case, OK included.
    std::optional<Status> set_current_device(ObjectID device) override {
        Status status = OK;
        auto snap = impl_->snapshot(status);
        if (!snap) return status;
        const auto* d = snap->by_id(device);
        if (!d || d->sink) return NO_ENTITY;
        source_ = d->name;
        return OK;
    }

    StreamFormat input_format() override {
        Status status = OK;
        auto snap = impl_->snapshot(status);
        if (!snap) return {};
        const auto* d = snap->by_name(source_ ? *source_ : snap->default_source, false);
        if (!d) return {};
        resolved_ = d->name;
        map_ = d->map;
        far_end_.clear();
        if (const auto* sink = snap->by_name(snap->default_sink, true)) {
            far_end_ = sink->monitor_source;
            const auto* monitor = snap->by_name(far_end_, false);
            far_map_ = monitor ? monitor->map : sink->map;
        }
        return d->format;
    }

    // Returns the error text, or nullopt on success. It has to come before start(), which picks
    // the stream's format by voice_. After a failure voice_ is null and the sound is passed on
    // unprocessed.
    std::optional<std::string> enable_voice_processing() override {
        std::string error;
        voice_ = VoiceProcessor::create(error);
        if (!voice_) return error;
        return std::nullopt;
    }
    bool voice_processing_enabled() override { return voice_ != nullptr; }

    StreamFormat output_format() override {
        if (voice_) return StreamFormat{double(VoiceProcessor::SAMPLE_RATE), 1};
        return input_format();
    }

    void install_tap(std::uint32_t frames, std::function<void(const AudioBuffer&)> block) override {
        std::lock_guard lock(tap_mutex_);
        tap_ = std::move(block);
        // A size of 0 would keep the loop in on_near from ever advancing, so it is raised to 1.
        tap_frames_ = frames ? frames : 1;
    }
    void remove_tap() override {
        std::lock_guard lock(tap_mutex_);
        tap_ = nullptr;
    }

    std::optional<std::string> start() override {
        const StreamFormat format = output_format();
        if (resolved_.empty() || format.channels == 0) return std::string("the input device is gone");
        format_ = format;
        // Without voice processing the output format is the device's own,
        // channel for channel; with it, the device's channels are mixed
        // down to the processor's one here.
        near_channels_ = map_.channels;
        if (!voice_ && near_channels_ != format.channels) return std::string("the input device changed");
        Status status = OK;
        LoopLock lock(impl_->loop.get());
        if (!lock.waitable()) return std::string("started on the audio thread");
        const Deadline deadline(impl_->loop.get());
        const auto fragment = std::uint32_t(format.sample_rate / 100);
        near_ = impl_->open_record(
            resolved_, format.sample_rate, map_, fragment,
            [this](const float* data, std::uint32_t frames) { on_near(data, frames); }, status, deadline);
        if (!near_) return std::string(pa_strerror(-status));
        near_->on_failed = [this](int error) { failed(error); };
        if (voice_ && !far_end_.empty()) {
            far_channels_ = far_map_.channels;
            far_ = impl_->open_record(
                far_end_, double(VoiceProcessor::SAMPLE_RATE), far_map_, std::uint32_t(VoiceProcessor::FRAME),
                [this](const float* data, std::uint32_t frames) { on_far(data, frames); }, status, deadline);
            // Without an echo reference the rest of the processing still runs.
        }
        return std::nullopt;
    }

    void stop() override {
        // Moving leaves both pointers null, so a second stop() does nothing.
        impl_->release(std::move(far_));
        impl_->release(std::move(near_));
    }

    void on_failure(std::function<void(const std::string&)> handler) override {
        std::lock_guard lock(tap_mutex_);
        failure_ = std::move(handler);
    }

private:
    // On the main loop thread, with the loop lock held: stop() cannot free
    // this engine meanwhile, since it takes that lock first.
    void failed(int error) {
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard lock(tap_mutex_);
            // Copied so that the handler runs without tap_mutex_ and can itself call methods that
            // take it.
            handler = failure_;
        }
        if (handler) handler("the input stream ended: " + std::string(pa_strerror(error)));
    }

    // Both run on the main loop thread, one at a time.
    void on_near(const float* data, std::uint32_t frames) {
        const std::uint32_t channels = format_.channels;
        if (voice_) {
            append_mono(near_pending_, data, frames, near_channels_);
            std::size_t used = 0;
            for (; near_pending_.size() - used >= VoiceProcessor::FRAME; used += VoiceProcessor::FRAME) {
                voice_->process(near_pending_.data() + used);
                gathered_.insert(gathered_.end(), near_pending_.begin() + used,
                                 near_pending_.begin() + used + VoiceProcessor::FRAME);
            }
            near_pending_.erase(near_pending_.begin(), near_pending_.begin() + used);
        } else {
            gathered_.insert(gathered_.end(), data, data + std::size_t(frames) * channels);
        }
        std::function<void(const AudioBuffer&)> tap;
        std::uint32_t size = 0;
        {
            std::lock_guard lock(tap_mutex_);
            tap = tap_;
            size = tap_frames_;
        }
        const std::size_t block = std::size_t(size) * channels;
        std::size_t used = 0;
        for (; gathered_.size() - used >= block; used += block)
            if (tap) tap(AudioBuffer{gathered_.data() + used, size, format_});
        gathered_.erase(gathered_.begin(), gathered_.begin() + used);
    }

    void on_far(const float* data, std::uint32_t frames) {
        append_mono(far_pending_, data, frames, far_channels_);
        std::size_t used = 0;
        for (; far_pending_.size() - used >= VoiceProcessor::FRAME; used += VoiceProcessor::FRAME)
            voice_->analyze_far_end(far_pending_.data() + used);
        far_pending_.erase(far_pending_.begin(), far_pending_.begin() + used);
    }

    // The mean of every channel, whatever their positions.
    static void append_mono(std::vector<float>& to, const float* data, std::uint32_t frames, std::uint32_t channels) {
        const std::size_t at = to.size();
        to.resize(at + frames);
        if (channels <= 1) std::copy(data, data + frames, to.begin() + std::ptrdiff_t(at));
        else downmix(data, frames, channels, to.data() + at);
    }

    std::shared_ptr<PulseSystem::Impl> impl_;
    std::optional<std::string> source_;
    std::string resolved_;
    pa_channel_map map_{};
    std::uint32_t near_channels_ = 1;
    std::string far_end_;
    pa_channel_map far_map_{};
    std::uint32_t far_channels_ = 1;
    StreamFormat format_;
    std::unique_ptr<VoiceProcessor> voice_;
    // Guards tap_, tap_frames_ and failure_, which callers set while the loop thread may be
    // reading them.
    std::mutex tap_mutex_;
    std::function<void(const AudioBuffer&)> tap_;
    std::function<void(const std::string&)> failure_;
    std::uint32_t tap_frames_ = 1;
    std::unique_ptr<RecordStream> near_;
    std::unique_ptr<RecordStream> far_;
    // Samples short of a whole processor frame, kept from one fragment to the next.
    std::vector<float> near_pending_;
    std::vector<float> far_pending_;
    std::vector<float> gathered_;
};

}  // namespace

std::unique_ptr<MicEngine> PulseSystem::make_mic_engine() { return std::make_unique<PulseMicEngine>(impl_); }

}  // namespace capture
