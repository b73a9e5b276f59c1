#include "scripted_system.h"

#include <algorithm>
#include <chrono>

#include "converter.h"

namespace capture {

// Upper limit for both waits below. A wait that runs out returns false instead of hanging the
// test.
constexpr auto WAIT_BOUND = std::chrono::seconds(20);

// Keeps its tap in the system's mic_taps_ under its own id, so push_mic can reach it without
// holding a pointer to the engine. The engine refers back to the system and must not outlive it.
class ScriptedMicEngine : public MicEngine {
public:
    ScriptedMicEngine(ScriptedSystem& system, int id) : system_(system), id_(id) {}
    ~ScriptedMicEngine() override {
        // Drops the tap along with the engine, so later pushes no longer find its block. Nothing
        // is recorded here, unlike in remove_tap.
        std::lock_guard lock(system_.mutex_);
        system_.mic_taps_.erase(id_);
    }

    std::optional<Status> set_current_device(ObjectID device) override {
        system_.record("mic select " + std::to_string(device));
        return system_.mic_select_status;
    }
    StreamFormat input_format() override { return system_.mic_input; }
    std::optional<std::string> enable_voice_processing() override {
        system_.record("mic voice processing");
        // A refusal leaves vp_ false, so output_format goes on reporting the plain microphone
        // format.
        if (system_.mic_vp_refusal) return system_.mic_vp_refusal;
        vp_ = true;
        return std::nullopt;
    }
    bool voice_processing_enabled() override { return vp_; }
    // The answer changes once voice processing is on, so a format read before enabling it may be
    // stale afterwards.
    StreamFormat output_format() override { return vp_ ? system_.mic_vp_output : system_.mic_output; }
    void install_tap(std::uint32_t frames, std::function<void(const AudioBuffer&)> block) override {
        // Recorded before the tap is stored, so seeing this entry in the log does not yet prove
        // the tap is in place; "mic start" is the entry to wait for.
        system_.record("mic install tap " + std::to_string(frames));
        std::lock_guard lock(system_.mutex_);
        // Replaces an earlier tap of this engine and begins unstarted. A tap installed after start
        // therefore receives nothing until start is called again.
        system_.mic_taps_[id_] = ScriptedSystem::Tap{std::move(block), false};
    }
    void remove_tap() override {
        system_.record("mic remove tap");
        std::lock_guard lock(system_.mutex_);
        system_.mic_taps_.erase(id_);
    }
    std::optional<std::string> start() override {
        // With a scripted failure the tap stays unstarted, but the attempt is still logged below
        // before the failure is returned.
        if (!system_.mic_start_failure) {
            std::lock_guard lock(system_.mutex_);
            if (auto tap = system_.mic_taps_.find(id_); tap != system_.mic_taps_.end()) tap->second.started = true;
        }
        // Recorded once the tap runs, so a test that waits for it can push at once.
        system_.record("mic start");
        return system_.mic_start_failure;
    }
    void stop() override {
        system_.record("mic stop");
        std::lock_guard lock(system_.mutex_);
        // The block stays registered and only the flag is cleared, so a later start resumes
        // delivery without a new install_tap.
        if (auto tap = system_.mic_taps_.find(id_); tap != system_.mic_taps_.end()) tap->second.started = false;
    }

private:
    ScriptedSystem& system_;
    int id_;
    bool vp_ = false;
};

// The real converter, with conversion failures injected on request.
class ScriptedConverter : public Converter {
public:
    ScriptedConverter(ScriptedSystem& system, std::unique_ptr<Converter> real) : system_(system), real_(std::move(real)) {}
    void set_channel_map_first() override {
        system_.record("converter channel map [0]");
        real_->set_channel_map_first();
    }
    ConvertResult convert(const AudioBuffer& input, float* output, std::uint32_t capacity) override {
        {
            std::lock_guard lock(system_.mutex_);
            // The counter belongs to the system and is shared by its converters. After
            // fail_conversions(2, reason), the next two calls return the reason and 0 without
            // reaching the real converter, and the third converts normally.
            if (system_.conversion_failures_ > 0) {
                --system_.conversion_failures_;
                return ConvertResult{true, system_.conversion_failure_reason_, 0};
            }
        }
        return real_->convert(input, output, capacity);
    }

private:
    ScriptedSystem& system_;
    std::unique_ptr<Converter> real_;
};

void ScriptedSystem::add_device(ScriptedDevice d) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(d));
}
void ScriptedSystem::set_default_input(std::optional<ObjectID> id) {
    std::lock_guard lock(mutex_);
    default_input_ = id;
}
void ScriptedSystem::set_default_output(std::optional<ObjectID> id) {
    std::lock_guard lock(mutex_);
    default_output_ = id;
}
// The status stays in force until clear_failure. The key must match exactly the name the method
// looks up, such as "create_tap", not the logged text, which also carries an id.
void ScriptedSystem::fail(const std::string& call, Status status) {
    std::lock_guard lock(mutex_);
    failures_[call] = status;
}
void ScriptedSystem::clear_failure(const std::string& call) {
    std::lock_guard lock(mutex_);
    failures_.erase(call);
}
void ScriptedSystem::io_proc_without_id(bool on) {
    std::lock_guard lock(mutex_);
    io_proc_without_id_ = on;
}
void ScriptedSystem::fail_conversions(int count, std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    conversion_failures_ = count;
    conversion_failure_reason_ = std::move(reason);
}

// With no value, new requests are held for answer_mic_access; with a value they are answered at
// once. Requests already held are not answered by this call.
void ScriptedSystem::set_mic_access(std::optional<bool> answer) {
    std::lock_guard lock(mutex_);
    mic_access_ = answer;
}

void ScriptedSystem::answer_mic_access(bool granted) {
    std::vector<std::function<void(bool)>> waiting;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties the list under the lock, so each held request is answered once, and a
        // request made from inside an answer is queued for the next call.
        waiting.swap(pending_access_);
    }
    for (auto& answer : waiting) answer(granted);
}

bool ScriptedSystem::wait_mic_access_requested(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT_BOUND, [&] { return access_requests_ >= count; });
}

std::size_t ScriptedSystem::push_io(const AudioBuffer& buffer) {
    std::vector<IOBlock> blocks;
    {
        std::lock_guard lock(mutex_);
        // Relies on started_ holding only ids that are in procs_, since at() throws otherwise.
        // destroy_io_proc keeps this by erasing from both.
        for (IOProcID id : started_) blocks.push_back(procs_.at(id).second);
    }
    // Copies of the blocks run outside the lock, so a block may stop or destroy its own proc. Such
    // a change takes effect from the next push.
    for (auto& block : blocks) block(buffer);
    return blocks.size();
}

std::size_t ScriptedSystem::push_mic(const AudioBuffer& buffer) {
    std::vector<std::function<void(const AudioBuffer&)>> blocks;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, tap] : mic_taps_)
            if (tap.started) blocks.push_back(tap.block);
    }
    for (auto& block : blocks) block(buffer);
    // The number of started taps that got the buffer; 0 tells the test that nobody was listening.
    return blocks.size();
}

void ScriptedSystem::change_default_output(ObjectID id) {
    std::vector<ListenerBlock> blocks;
    {
        std::lock_guard lock(mutex_);
        // Set before the listeners run, so one that reads the default output sees the new id.
        // set_default_output changes the same value without telling them.
        default_output_ = id;
        blocks = listeners_;
    }
    for (auto& block : blocks) (*block)();
}

void ScriptedSystem::before(const std::string& call, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    before_[call] = std::move(action);
}

void ScriptedSystem::lose_server(const std::string& reason) {
    std::vector<std::function<void(const std::string&)>> handlers;
    {
        std::lock_guard lock(mutex_);
        server_gone_ = true;
        for (IOProcID id : started_)
            if (auto h = io_failure_.find(id); h != io_failure_.end() && h->second) handlers.push_back(h->second);
        started_.clear();
    }
    record("server lost");
    for (auto& handler : handlers) handler(reason);
}

void ScriptedSystem::restore_server() {
    std::vector<ListenerBlock> blocks;
    {
        std::lock_guard lock(mutex_);
        server_gone_ = false;
        blocks = listeners_;
    }
    record("server restored");
    for (auto& block : blocks) (*block)();
}

bool ScriptedSystem::wait_for_call(const std::string& call, std::size_t n) {
    std::unique_lock lock(mutex_);
    // Counts over the whole log, including entries made before the wait. If "mic start" is already
    // there once, n = 1 returns at once and n = 2 waits for another.
    return changed_.wait_for(lock, WAIT_BOUND,
                             [&] { return std::size_t(std::count(calls_.begin(), calls_.end(), call)) >= n; });
}

std::vector<std::string> ScriptedSystem::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}
std::size_t ScriptedSystem::count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return std::size_t(std::count(calls_.begin(), calls_.end(), call));
}
std::vector<AggregateDescription> ScriptedSystem::aggregates() const {
    std::lock_guard lock(mutex_);
    return aggregates_;
}
std::vector<TapDescription> ScriptedSystem::taps() const {
    std::lock_guard lock(mutex_);
    return taps_;
}
std::size_t ScriptedSystem::listeners() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
}
std::size_t ScriptedSystem::running_io() const {
    std::lock_guard lock(mutex_);
    return started_.size();
}

// Takes the mutex itself, so callers must release it first; that is why the methods below unlock
// before recording. The entry is stored before the notify, so a woken waiter finds it.
void ScriptedSystem::record(const std::string& call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    changed_.notify_all();
}

std::optional<Status> ScriptedSystem::failure(const std::string& call) const {
    if (server_gone_) return SERVER_GONE;
    auto it = failures_.find(call);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

// Call with the mutex held, and use the pointer only while holding it, as add_device may move the
// elements. With duplicate ids the first device added wins.
const ScriptedDevice* ScriptedSystem::device(ObjectID id) const {
    for (const auto& d : devices_)
        if (d.id == id) return &d;
    return nullptr;
}

constexpr Status NO_SUCH_OBJECT = 0x21696f62;  // "!obj"
constexpr Status NO_SUCH_PROPERTY = 0x77686f3f;  // "who?"

Status ScriptedSystem::read_ids(ObjectID object, Property property, std::vector<ObjectID>& out) {
    std::lock_guard lock(mutex_);
    if (object != SYSTEM_OBJECT || property != Property::devices) return NO_SUCH_PROPERTY;
    // Checked before out is cleared, so a failed read leaves the caller's list as it was.
    if (auto s = failure("devices")) return *s;
    out.clear();
    for (const auto& d : devices_) out.push_back(d.id);
    return OK;
}

Status ScriptedSystem::read_u32(ObjectID object, Property property, std::uint32_t& out, std::uint32_t) {
    std::lock_guard lock(mutex_);
    if (object == SYSTEM_OBJECT) {
        switch (property) {
            case Property::default_input:
                if (!default_input_) return NO_SUCH_PROPERTY;
                out = *default_input_;
                return OK;
            case Property::default_system_output:
                if (auto s = failure("default_output")) return *s;
                if (!default_output_) return NO_SUCH_PROPERTY;
                out = *default_output_;
                return OK;
            case Property::translate_pid:
                if (auto s = failure("own_process")) return *s;
                // A missing process object is not an error: the result is 0 with OK. Only a
                // scripted "own_process" failure gives another status.
                out = own_process_.value_or(0);
                return OK;
            default:
                return NO_SUCH_PROPERTY;
        }
    }
    const ScriptedDevice* d = device(object);
    if (!d) return NO_SUCH_OBJECT;
    switch (property) {
        case Property::streams_input:
        case Property::streams_output:
            // Reached only for a known device, so an unknown id reports NO_SUCH_OBJECT even while
            // "streams" is set to fail.
            if (auto s = failure("streams")) return *s;
            out = property == Property::streams_input ? d->input_streams : d->output_streams;
            return OK;
        case Property::transport:
            if (!d->transport) return NO_SUCH_PROPERTY;
            out = *d->transport;
            return OK;
        case Property::hidden:
            if (!d->hidden) return NO_SUCH_PROPERTY;
            out = *d->hidden;
            return OK;
        default:
            return NO_SUCH_PROPERTY;
    }
}

Status ScriptedSystem::read_string(ObjectID object, Property property, std::optional<std::string>& out) {
    std::lock_guard lock(mutex_);
    const ScriptedDevice* d = device(object);
    if (!d) return NO_SUCH_OBJECT;
    // Properties other than uid and name become an empty optional and are refused below, just like
    // a device without that string.
    const auto& value = property == Property::uid ? d->uid : property == Property::name ? d->name : std::nullopt;
    if (!value) return NO_SUCH_PROPERTY;
    out = value;
    return OK;
}

Status ScriptedSystem::create_tap(const TapDescription& description, ObjectID& tap) {
    std::unique_lock lock(mutex_);
    if (auto s = failure("create_tap")) return *s;
    // Taps and aggregates draw from the same counter, so their ids never coincide. With the
    // counter at 100, a tap and then an aggregate get 100 and 101, logged as "create_tap 100" and
    // "create_aggregate 101". A scripted failure uses up no id and logs nothing.
    tap = next_object_++;
    taps_.push_back(description);
    lock.unlock();
    record("create_tap " + std::to_string(tap));
    return OK;
}

Status ScriptedSystem::read_tap_format(ObjectID, StreamFormat& out) {
    std::lock_guard lock(mutex_);
    if (auto s = failure("tap_format")) return *s;
    out = tap_format_;
    return OK;
}

// Only logs the call. The description stays in taps_, so taps() still lists it after the tap is
// destroyed.
void ScriptedSystem::destroy_tap(ObjectID tap) { record("destroy_tap " + std::to_string(tap)); }

Status ScriptedSystem::create_aggregate(const AggregateDescription& description, ObjectID& device) {
    std::unique_lock lock(mutex_);
    if (auto s = failure("create_aggregate")) return *s;
    device = next_object_++;
    aggregates_.push_back(description);
    lock.unlock();
    record("create_aggregate " + std::to_string(device));
    return OK;
}

void ScriptedSystem::destroy_aggregate(ObjectID device) { record("destroy_aggregate " + std::to_string(device)); }

Status ScriptedSystem::create_io_proc(ObjectID device, IOBlock block, std::optional<IOProcID>& proc) {
    std::unique_lock lock(mutex_);
    if (auto s = failure("create_io_proc")) return *s;
    // Reports success while leaving proc untouched, with no block kept and nothing logged, so a
    // caller must check the id as well as the status.
    if (io_proc_without_id_) return OK;
    proc = next_proc_++;
    procs_[*proc] = {device, std::move(block)};
    lock.unlock();
    record("create_io_proc " + std::to_string(device));
    return OK;
}

void ScriptedSystem::destroy_io_proc(ObjectID device, IOProcID proc) {
    {
        std::lock_guard lock(mutex_);
        procs_.erase(proc);
        started_.erase(proc);
        io_failure_.erase(proc);
    }
    record("destroy_io_proc " + std::to_string(device));
}

Status ScriptedSystem::device_start(ObjectID device, IOProcID proc) {
    std::unique_lock lock(mutex_);
    if (auto s = failure("device_start")) return *s;
    started_.insert(proc);
    lock.unlock();
    record("device_start " + std::to_string(device));
    return OK;
}

void ScriptedSystem::device_stop(ObjectID device, IOProcID proc) {
    {
        std::lock_guard lock(mutex_);
        // The block remains in procs_, so the same proc can be started again.
        started_.erase(proc);
    }
    record("device_stop " + std::to_string(device));
}

void ScriptedSystem::on_io_failure(IOProcID proc, std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    io_failure_[proc] = std::move(handler);
}

Status ScriptedSystem::add_default_output_listener(const ListenerBlock& block) {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        if (auto it = before_.find("add_listener"); it != before_.end()) {
            action = std::move(it->second);
            before_.erase(it);
        }
    }
    if (action) action();
    std::unique_lock lock(mutex_);
    if (auto s = failure("add_listener")) return *s;
    listeners_.push_back(block);
    lock.unlock();
    record("add_listener");
    return OK;
}

void ScriptedSystem::remove_default_output_listener(const ListenerBlock& block) {
    {
        std::lock_guard lock(mutex_);
        // Removes every entry equal to the block, so one added twice is gone after a single
        // removal. The caller must pass the same handle it registered.
        std::erase(listeners_, block);
    }
    record("remove_listener");
}

std::unique_ptr<MicEngine> ScriptedSystem::make_mic_engine() {
    int id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_engine_++;
    }
    return std::make_unique<ScriptedMicEngine>(*this, id);
}

void ScriptedSystem::request_mic_access(std::function<void(bool granted)> answer) {
    std::optional<bool> now;
    {
        std::lock_guard lock(mutex_);
        ++access_requests_;
        now = mic_access_;
        // Queued in the same locked step as the count, so a test woken by
        // wait_mic_access_requested finds the request ready to answer. The callback is moved only
        // when there is no immediate answer, which keeps it valid for the call below.
        if (!now) pending_access_.push_back(std::move(answer));
    }
    changed_.notify_all();
    record("mic access");
    if (now) answer(*now);
}

std::unique_ptr<Converter> ScriptedSystem::make_converter(const StreamFormat& from, const StreamFormat& to) {
    if (refuse_converters_) return nullptr;
    auto real = make_soxr_converter(from, to);
    // A format pair the real converter refuses gives null, the same result as a scripted refusal,
    // so callers handle both alike.
    if (!real) return nullptr;
    return std::make_unique<ScriptedConverter>(*this, std::move(real));
}

}  // namespace capture
