#include "main_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace sonaline::panel {

namespace {

struct Item {
    std::function<void()> work;
    bool update = false;  // replaced by a newer update posted right behind it
};

struct MainQueue {
    std::mutex mutex;
    std::deque<Item> items;
    bool scheduled = false;  // an idle source that drains `items` is attached
};

MainQueue& queue() {
    static MainQueue instance;
    return instance;
}

// One item per dispatch through a single source: a nested main loop inside an
// item cannot run a later item first, since GLib never re-enters a source.
gboolean run_next(gpointer) {
    auto& q = queue();
    std::function<void()> work;
    {
        std::lock_guard lock(q.mutex);
        if (q.items.empty()) {
            q.scheduled = false;
            return G_SOURCE_REMOVE;
        }
        work = std::move(q.items.front().work);
        q.items.pop_front();
    }
    work();
    std::lock_guard lock(q.mutex);
    if (!q.items.empty()) return G_SOURCE_CONTINUE;
    q.scheduled = false;
    return G_SOURCE_REMOVE;
}

void post(std::function<void()> work, bool update) {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    if (update && !q.items.empty() && q.items.back().update)
        q.items.back().work = std::move(work);
    else
        q.items.push_back({std::move(work), update});
    if (q.scheduled) return;
    q.scheduled = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, MAIN_QUEUE_PRIORITY);
    g_source_set_callback(source, run_next, nullptr, nullptr);
    g_source_attach(source, nullptr);  // the default context; wakes it from any thread
    g_source_unref(source);            // the context keeps its own reference
}

}  // namespace

void post_to_main(std::function<void()> work) { post(std::move(work), false); }

void post_update_to_main(std::function<void()> update) { post(std::move(update), true); }

}  // namespace sonaline::panel
