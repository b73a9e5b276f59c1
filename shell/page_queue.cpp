#include "page_queue.h"

#include <glib.h>
#include <nlohmann/json.hpp>

namespace sonaline::shell {

namespace {

// The page-side library's entry for a batch of [channel, sequence, text].
constexpr const char* DELIVER_FUNCTION = "window.__sonalineDeliver";

std::string js_string(const std::string& text) {
    // A JSON string literal is a JavaScript string literal; bad UTF-8 becomes U+FFFD.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

PageQueue::PageQueue() : main_thread_(std::this_thread::get_id()) {}

std::uint64_t PageQueue::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

bool PageQueue::send(std::uint64_t generation, std::uint64_t id, std::string json) {
    std::lock_guard lock(mutex_);
    if (closed_ || generation != generation_) return false;
    const std::uint64_t sequence = next_sequence_[id]++;
    items_.push_back(Item{generation, id, sequence, std::move(json), {}});
    schedule_locked();
    return true;
}

bool PageQueue::post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        return false;  // the task is dropped by the caller's copy going away
    }
    items_.push_back(Item{0, 0, 0, {}, std::move(task)});
    schedule_locked();
    return true;
}

void PageQueue::schedule_locked() {
    if (scheduled_) return;
    scheduled_ = true;
    // Default priority, not idle: a busy page must not starve the deliveries.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto weak = std::make_unique<std::weak_ptr<PageQueue>>(weak_from_this());
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            if (auto self = static_cast<std::weak_ptr<PageQueue>*>(data)->lock()) self->drain();
            return G_SOURCE_REMOVE;
        },
        weak.release(), [](gpointer data) { std::unique_ptr<std::weak_ptr<PageQueue>>(static_cast<std::weak_ptr<PageQueue>*>(data)); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

void PageQueue::drain() {
    std::deque<Item> items;
    std::uint64_t current = 0;
    {
        std::lock_guard lock(mutex_);
        items.swap(items_);
        scheduled_ = false;
        current = generation_;
    }
    // Consecutive messages go to the page as one script.
    std::string batch;
    auto flush = [&] {
        if (batch.empty()) return;
        if (evaluate_) evaluate_(std::string(DELIVER_FUNCTION) + "([" + batch + "]);");
        batch.clear();
    };
    for (auto& item : items) {
        if (item.task) {
            flush();
            item.task();
            continue;
        }
        if (item.generation != current) continue;
        if (!batch.empty()) batch += ',';
        batch += "[" + std::to_string(item.channel) + "," + std::to_string(item.sequence) + "," + js_string(item.json) + "]";
    }
    flush();
}

void PageQueue::attach(Evaluate evaluate) { evaluate_ = std::move(evaluate); }

void PageQueue::new_page() {
    std::lock_guard lock(mutex_);
    ++generation_;
    next_sequence_.clear();
}

void PageQueue::close() {
    std::deque<Item> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(items_);
    }
    evaluate_ = nullptr;
    // Tasks still queued (answers to a page that is gone) are released here, on the main thread.
}

}  // namespace sonaline::shell
