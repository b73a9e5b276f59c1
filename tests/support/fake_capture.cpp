/*
 * Plays the capture module for tests: the four C functions at the end forward to one shared object
 * that records the calls and hands out handles. A started capture is kept under an id, which later
 * selects the callback for a single delivery or the stop flag of its streaming thread. One mutex
 * guards the records. The inputs and the streaming chunk must be set before the call they are
 * meant to affect.
 */
#include "fake_capture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

struct CaptureHandle {
    int id;
};

namespace fake {

FakeCapture& FakeCapture::instance() {
    static FakeCapture capture;
    return capture;
}

void FakeCapture::join_streams() {
    std::vector<Stream> streams;
    {
        // Take the threads out under the lock but join them without it: a callback still running
        // may call note or show_overlay, which need the same mutex, and the join would then never
        // end.
        std::lock_guard lock(mutex_);
        streams.swap(streams_);
    }
    for (auto& s : streams) {
        s.stop->store(true);
        s.thread.join();
    }
}

void FakeCapture::reset() {
    // Must come before the lock, since join_streams takes the same non-recursive mutex.
    join_streams();
    std::lock_guard lock(mutex_);
    inputs_ = std::string("[]");
    calls_.clear();
    overlays_.clear();
    // Ids restart at 0 once this is empty, so stream_flags_by_id_, indexed by the same ids, has to
    // be cleared along with it.
    captures_.clear();
    violations_.clear();
    live_handles_.clear();
    stream_chunk_.reset();
    stream_flags_by_id_.clear();
}

void FakeCapture::set_inputs(std::optional<std::string> json) {
    std::lock_guard lock(mutex_);
    inputs_ = std::move(json);
}

std::vector<std::string> FakeCapture::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeCapture::overlays() const {
    std::lock_guard lock(mutex_);
    return overlays_;
}

std::vector<StartedCapture> FakeCapture::captures() const {
    std::lock_guard lock(mutex_);
    return captures_;
}

std::optional<StartedCapture> FakeCapture::latest(std::int32_t lane) const {
    std::lock_guard lock(mutex_);
    for (auto it = captures_.rbegin(); it != captures_.rend(); ++it)
        if (it->lane == lane) return *it;
    return std::nullopt;
}

std::vector<std::string> FakeCapture::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

void FakeCapture::run_on_thread(const StartedCapture& capture, const float* samples,
                                std::int32_t count) const {
    // The join keeps the referenced arguments alive until the callback has returned.
    std::thread([&] { capture.callback(capture.token, capture.lane, samples, count); }).join();
}

void FakeCapture::deliver(int capture_id, const std::vector<float>& samples) const {
    // Works on a copy, so the mutex is free while the callback runs. An unknown id makes at()
    // throw; a stopped capture still gets its chunk, so a test can send a late one.
    auto all = captures();
    run_on_thread(all.at(capture_id), samples.data(), static_cast<std::int32_t>(samples.size()));
}

void FakeCapture::deliver_failure(int capture_id) const {
    auto all = captures();
    run_on_thread(all.at(capture_id), nullptr, 0);
}

void FakeCapture::stream_on_start(std::vector<float> chunk) {
    std::lock_guard lock(mutex_);
    stream_chunk_ = std::move(chunk);
}

char* FakeCapture::list_inputs() {
    std::lock_guard lock(mutex_);
    calls_.push_back("list");
    // The copy comes from malloc, so its receiver must release it with free.
    return inputs_ ? strdup(inputs_->c_str()) : nullptr;
}

CaptureHandle* FakeCapture::start_capture(std::uint64_t token, std::int32_t lane, const char* uid,
                                          OnSamplesCallback callback) {
    std::lock_guard lock(mutex_);
    // The id is the index in both captures_ and stream_flags_by_id_, so each start adds to both,
    // streaming or not. A first start with token 7, lane 1 and uid mic is recorded as "start 0 7 1
    // mic".
    const int id = static_cast<int>(captures_.size());
    captures_.push_back(StartedCapture{id, token, lane, uid, callback, false});
    calls_.push_back("start " + std::to_string(id) + " " + std::to_string(token) + " " +
                     std::to_string(lane) + " " + uid);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    stream_flags_by_id_.push_back(flag);
    if (stream_chunk_) {
        // Like a capture task: keeps calling back until cancelled.
        streams_.push_back(Stream{flag, std::thread([flag, chunk = *stream_chunk_, token, lane, callback] {
                                      while (!flag->load()) {
                                          callback(token, lane, chunk.data(),
                                                   static_cast<std::int32_t>(chunk.size()));
                                          std::this_thread::yield();
                                      }
                                  })});
    }
    live_handles_.push_back(std::make_unique<CaptureHandle>(CaptureHandle{id}));
    return live_handles_.back().get();
}

void FakeCapture::stop_capture(CaptureHandle* handle) {
    std::lock_guard lock(mutex_);
    // Compares addresses without reading through the handle, so one already freed can be looked
    // up.
    auto it = std::find_if(live_handles_.begin(), live_handles_.end(),
                           [handle](const auto& h) { return h.get() == handle; });
    if (it == live_handles_.end()) {
        violations_.push_back("stop of a handle that is not live");
        return;
    }
    const int id = (*it)->id;
    live_handles_.erase(it);
    captures_.at(id).stopped = true;
    // Only asks the thread to finish; a callback may still be under way after this returns.
    // join_streams does the joining, outside the mutex.
    stream_flags_by_id_.at(id)->store(true);
    calls_.push_back("stop " + std::to_string(id));
}

void FakeCapture::note(std::string event) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(event));
}

void FakeCapture::show_overlay(const char* json) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string("overlay ") + json);
    overlays_.push_back(json);
}

}  // namespace fake

extern "C" {

char* list_inputs(void) { return fake::FakeCapture::instance().list_inputs(); }

CaptureHandle* start_capture(uint64_t token, int32_t lane, const char* uid, OnSamplesCallback callback) {
    return fake::FakeCapture::instance().start_capture(token, lane, uid, callback);
}

void stop_capture(CaptureHandle* handle) { fake::FakeCapture::instance().stop_capture(handle); }

void show_overlay(const char* json) { fake::FakeCapture::instance().show_overlay(json); }
}
