#include "capture_task.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio_devices.h"
#include "audio_system.h"
#include "capture.h"
#include "mic_capture.h"
#include "system_capture.h"
#include "unicode_text.h"

// The thread's token shares the stop state of this source, so the handle can be freed while the
// task is still running.
struct CaptureHandle {
    std::stop_source task;
};

namespace capture {
namespace {

struct TaskCount {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t live = 0;
};

// Never destroyed: the last task thread may still be leaving the count's
// lock when exit, woken by it, runs the static destructors.
TaskCount& task_count() {
    static union Immortal {
        TaskCount value;
        Immortal() : value() {}
        ~Immortal() {}
    } count;
    return count.value;
}

struct TaskContext {
    std::int32_t lane;
    OnSamplesCallback callback;
    std::uint64_t token;
    std::string uid;
};

void deliver(const TaskContext& c, std::int32_t lane, const CaptureChunk& chunk) {
    c.callback(c.token, lane, chunk.samples.data(), static_cast<std::int32_t>(chunk.samples.size()));
}

void system_task(const TaskContext& c, std::stop_token stop, const std::shared_ptr<AudioSystem>& system) {
    auto capture = SystemCapture::create(system);
    if (capture->start()) {
        c.callback(c.token, 0, nullptr, 0);
        capture->stop();
        return;
    }
    // A stop request makes next return nothing even when events are queued, so pending chunks and
    // a queued error are dropped without a callback.
    while (auto event = capture->events().next(stop)) {
        if (event->error) {
            c.callback(c.token, 0, nullptr, 0);
            break;
        }
        deliver(c, 0, event->chunk);
    }
    capture->stop();
}

bool ask_mic_access(AudioSystem& system) {
    // A promise cannot be copied, so the answering lambda holds it through a shared_ptr. The task
    // blocks in get until the answer comes; a stop request does not wake it and is checked by
    // mic_task afterwards.
    auto answer = std::make_shared<std::promise<bool>>();
    auto granted = answer->get_future();
    system.request_mic_access([answer](bool yes) { answer->set_value(yes); });
    return granted.get();
}

void mic_task(const TaskContext& c, std::stop_token stop, const std::shared_ptr<AudioSystem>& system) {
    if (!ask_mic_access(*system)) {
        c.callback(c.token, c.lane, nullptr, 0);
        return;
    }
    if (stop.stop_requested()) return;
    auto capture = MicCapture::create(system);
    if (capture->start(c.uid)) {
        // Stopped and released before the callback, so the failure is reported when this task no
        // longer holds the capture.
        capture->stop();
        capture.reset();
        c.callback(c.token, c.lane, nullptr, 0);
        return;
    }
    while (auto event = capture->events().next(stop)) {
        if (event->error) {
            capture->stop();
            capture.reset();
            c.callback(c.token, c.lane, nullptr, 0);
            return;
        }
        deliver(c, c.lane, event->chunk);
    }
    capture->stop();
}

void capture_task(TaskContext context, std::stop_token stop) {
    auto system = audio_system();
    if (context.lane == 0)
        system_task(context, stop, system);
    else
        mic_task(context, stop, system);
    system.reset();
    auto& count = task_count();
    std::lock_guard lock(count.mutex);
    --count.live;
    count.changed.notify_all();
}

}  // namespace

std::size_t live_tasks() {
    auto& count = task_count();
    std::lock_guard lock(count.mutex);
    return count.live;
}

bool wait_tasks_ended(std::chrono::milliseconds bound) {
    auto& count = task_count();
    std::unique_lock lock(count.mutex);
    return count.changed.wait_for(lock, bound, [&] { return count.live == 0; });
}

}  // namespace capture

using namespace capture;

extern "C" char* list_inputs(void) {
    // The default and the list come from one reading of the audio system.
    const auto system = audio_system();
    const auto reader = system->enumeration();
    const auto primary = AudioDevices::defaultDeviceID(*reader, AudioDevices::Direction::input);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& device : AudioDevices::devices(*reader, AudioDevices::Direction::input))
        list.push_back({{"uid", device.uid}, {"name", device.name}, {"primary", primary && *primary == device.objectID}});
    try {
        return ::strdup(list.dump().c_str());
    } catch (const nlohmann::json::exception&) {
        return nullptr;  // text that is not UTF-8
    }
}

extern "C" CaptureHandle* start_capture(uint64_t token, int32_t lane, const char* uid, OnSamplesCallback callback) {
    TaskContext context{lane, callback, token, sonaline::valid_utf8(uid ? uid : "")};
    auto handle = std::make_unique<CaptureHandle>();
    {
        auto& count = task_count();
        std::lock_guard lock(count.mutex);
        // Counted before the thread exists; otherwise wait_tasks_ended could see zero between the
        // return of start_capture and the thread's first step.
        ++count.live;
    }
    std::thread(capture_task, std::move(context), handle->task.get_token()).detach();
    return handle.release();
}

extern "C" void stop_capture(CaptureHandle* handle) {
    std::unique_ptr<CaptureHandle> owned(handle);
    owned->task.request_stop();
}
