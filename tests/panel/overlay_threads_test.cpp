// show_overlay called from many threads at once: every update is applied, in
// call order, from the module's own copy of the text (the callers free and
// scribble over their buffers as soon as the call returns; AddressSanitizer
// catches any later read of them).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "caption_panel.h"
#include "main_queue.h"

namespace sonaline::panel {
namespace {

// The text shown by the panel's text label of lane 0, or "hidden".
std::string shown_text() {
    const PanelPlan* plan = CaptionPanel::shared().shown_plan();
    if (!plan) return "hidden";
    for (const auto& label : plan->labels)
        if (label.lane == 0 && label.kind == LabelKind::text) return label.text;
    return "no text label";
}

void call_with_scratch_buffer(const std::string& text) {
    auto buffer = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
    show_overlay(buffer.get());
    std::memset(buffer.get(), 'x', text.size());
}

TEST(ShowOverlay, ManyThreadsInCallOrder) {
    constexpr int THREADS = 8;
    constexpr int CALLS = 40;
    // Held around each call and the check posted after it, so the check is the
    // very next item on the main loop: the panel must then show that call's text.
    std::mutex pairing;
    std::vector<std::string> mismatches;  // main thread only
    std::vector<std::vector<int>> applied(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < CALLS; ++k) {
                const bool hidden = (k + t) % 5 == 0;
                const std::string label = "t" + std::to_string(t) + "-" + std::to_string(k);
                const std::string text = hidden ? "[null,null]" : R"([{"id":1,"text":")" + label + R"(","translation":null},null])";
                const std::string expected = hidden ? "hidden" : label;
                std::lock_guard lock(pairing);
                call_with_scratch_buffer(text);
                post_to_main([&, t, k, expected] {
                    if (const std::string seen = shown_text(); seen != expected)
                        mismatches.push_back("expected " + expected + ", saw " + seen);
                    applied[t].push_back(k);
                });
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                          &g_main_loop_unref);
    post_to_main([main_loop = loop.get()] { g_main_loop_quit(main_loop); });
    g_main_loop_run(loop.get());

    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " mismatches, first: " << mismatches.front();
    for (int t = 0; t < THREADS; ++t) {
        std::vector<int> in_order(CALLS);
        for (int k = 0; k < CALLS; ++k) in_order[k] = k;
        EXPECT_EQ(applied[t], in_order) << "thread " << t;
    }
}

using LoopPtr = std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)>;

LoopPtr new_loop() { return LoopPtr(g_main_loop_new(nullptr, FALSE), &g_main_loop_unref); }

// Runs the main loop until everything posted so far has run.
void drain_main_queue() {
    const LoopPtr loop = new_loop();
    post_to_main([main_loop = loop.get()] { g_main_loop_quit(main_loop); });
    g_main_loop_run(loop.get());
}

std::string overlay_text(const std::string& text) { return R"([{"text":")" + text + R"("},null])"; }

TEST(MainQueue, UpdatesWaitingInARowCollapseToTheNewest) {
    std::vector<std::string> ran;
    post_to_main([&] { ran.push_back("work 1"); });
    for (int i = 0; i < 1000; ++i) post_update_to_main([&, i] { ran.push_back("update " + std::to_string(i)); });
    post_to_main([&] { ran.push_back("work 2"); });
    post_update_to_main([&] { ran.push_back("update a"); });
    post_update_to_main([&] { ran.push_back("update b"); });
    drain_main_queue();
    // Other work keeps its place: an update before it is applied before it.
    EXPECT_EQ(ran, (std::vector<std::string>{"work 1", "update 999", "work 2", "update b"}));

    // An update posted while one runs is a new item, run after it.
    ran.clear();
    post_update_to_main([&] {
        ran.push_back("running");
        post_update_to_main([&] { ran.push_back("posted meanwhile"); });
    });
    drain_main_queue();
    drain_main_queue();
    EXPECT_EQ(ran, (std::vector<std::string>{"running", "posted meanwhile"}));
}

// An idle source at the queue's priority runs once in every main-loop
// iteration in which the queue runs an item: it counts the queue's dispatches.
gboolean count_dispatch(gpointer counter) {
    ++*static_cast<int*>(counter);
    return G_SOURCE_CONTINUE;
}

TEST(ShowOverlay, ABacklogIsAppliedAsItsNewestUpdateOnly) {
    constexpr int BACKLOG = 10'000;
    for (int i = 0; i < BACKLOG; ++i) call_with_scratch_buffer(overlay_text("backlog " + std::to_string(i)));
    std::string seen;
    post_to_main([&] { seen = shown_text(); });
    int dispatches = 0;
    GSource* counter = g_idle_source_new();
    g_source_set_priority(counter, MAIN_QUEUE_PRIORITY);
    g_source_set_callback(counter, count_dispatch, &dispatches, nullptr);
    g_source_attach(counter, nullptr);
    drain_main_queue();
    g_source_destroy(counter);
    g_source_unref(counter);
    EXPECT_EQ(seen, "backlog " + std::to_string(BACKLOG - 1));
    // The newest update, the check and the end: a handful, not one per call.
    EXPECT_LT(dispatches, 20);
}

// What the panel painted, and the loop to end once it painted a stream update.
struct Paints {
    GtkWidget* window = nullptr;
    std::vector<std::string> texts;
    GMainLoop* loop = nullptr;
    bool timed_out = false;

    bool painted_stream() const {
        for (const auto& text : texts)
            if (text.rfind("stream ", 0) == 0) return true;
        return false;
    }
};

// An emission hook sees every draw, also those the panel's own handler ends.
gboolean record_draw(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    auto* paints = static_cast<Paints*>(data);
    if (g_value_get_object(&params[0]) != paints->window) return TRUE;
    paints->texts.push_back(shown_text());
    if (paints->loop && paints->painted_stream()) g_main_loop_quit(paints->loop);
    return TRUE;  // stay installed
}

gboolean give_up(gpointer data) {
    auto* paints = static_cast<Paints*>(data);
    paints->timed_out = true;
    g_main_loop_quit(paints->loop);
    return G_SOURCE_REMOVE;
}

TEST(ShowOverlay, AStreamOfUpdatesLetsThePanelPaint) {
    const LoopPtr loop = new_loop();
    Paints paints;
    show_overlay(overlay_text("before the stream").c_str());
    drain_main_queue();
    GtkWidget* window = CaptionPanel::shared().window();
    ASSERT_NE(window, nullptr);
    paints.window = window;
    const guint draw_signal = g_signal_lookup("draw", GTK_TYPE_WIDGET);
    const gulong hook = g_signal_add_emission_hook(draw_signal, 0, record_draw, &paints, nullptr);

    // A producer far faster than the panel, so the queue is never empty when
    // an update has been applied: at a priority above GTK's redraw the panel
    // would never paint. The bound on updates in flight only keeps a queue
    // that does not coalesce from growing without end.
    std::mutex mutex;
    std::condition_variable applied_changed;
    int applied = -1;
    bool stop = false;
    std::thread producer([&] {
        for (int i = 0;; ++i) {
            std::unique_lock lock(mutex);
            applied_changed.wait(lock, [&] { return stop || i - applied <= 100'000; });
            if (stop) return;
            lock.unlock();
            // The body of show_overlay, with a note of what was applied.
            post_update_to_main([&, i, bytes = overlay_text("stream " + std::to_string(i))] {
                decodeAndShow(bytes);
                std::lock_guard guard(mutex);
                applied = i;
                applied_changed.notify_all();
            });
        }
    });

    // Until the panel has painted an update of the stream, or a deadline that
    // even a loaded machine never needs.
    paints.loop = loop.get();
    const guint deadline = g_timeout_add_seconds(60, give_up, &paints);
    g_main_loop_run(loop.get());
    paints.loop = nullptr;
    {
        std::lock_guard lock(mutex);
        stop = true;
        applied_changed.notify_all();
    }
    producer.join();
    if (!paints.timed_out) g_source_remove(deadline);
    g_signal_remove_emission_hook(draw_signal, hook);
    EXPECT_TRUE(paints.painted_stream()) << "the panel never painted while updates kept coming; painted "
                                         << paints.texts.size() << " times, last applied " << applied;
    drain_main_queue();
}

}  // namespace
}  // namespace sonaline::panel

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display: run under tests/harness/with-display\n");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
