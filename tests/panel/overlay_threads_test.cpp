// show_overlay called from many threads at once: every update is applied, in
// call order, from the module's own copy of the text (the callers free and
// scribble over their buffers as soon as the call returns; AddressSanitizer
// catches any later read of them).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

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
