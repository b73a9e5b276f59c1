// The road to the page: sends from any thread queue and return, and the main
// context delivers them in send order, answers in their place among them.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "page_queue.h"

namespace {

using sonaline::shell::PageQueue;
using nlohmann::json;

// What reached the page: each delivered message as [channel, sequence, text],
// and "task" where a posted task ran.
struct Page {
    // In order of arrival. A delivered message is a three-element array and a task is a plain
    // string, so one comparison covers both content and order.
    std::vector<json> events;

    // Stands in for the web view: checks the wrapper around the script, cuts it off and parses the
    // rest as a JSON array, which may carry several messages at once. The returned function keeps
    // a pointer to this Page, so the Page must still exist whenever the queue delivers.
    PageQueue::Evaluate evaluate() {
        return [this](const std::string& script) {
            const std::string head = "window.__sonalineDeliver(", tail = ");";
            ASSERT_EQ(script.rfind(head, 0), 0u) << script;
            ASSERT_EQ(script.substr(script.size() - tail.size()), tail) << script;
            auto batch = json::parse(script.substr(head.size(), script.size() - head.size() - tail.size()));
            for (auto& message : batch) events.push_back(message);
        };
    }
};

// Runs the main context until `done` holds (bounded).
template <class Done>
bool pump_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

// Runs whatever is ready and stops at the first idle pass. Tests call it to let a surplus or
// forbidden delivery show itself before they check that there is none.
void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST(PageQueue, SendsFromManyThreadsArriveOnceInSendOrder) {
    auto queue = std::make_shared<PageQueue>();
    Page page;
    queue->attach(page.evaluate());
    const auto generation = queue->generation();

    // The main context is not run while the threads send: no send may wait for it.
    std::mutex order_mutex;
    // The reference order: entry n is the text of the n-th accepted send, whichever thread made
    // it.
    std::vector<std::string> order;
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) {
                const std::string text = json{{"t", t}, {"i", i}}.dump();
                // Held over both the send and the push_back. Without it another thread could send
                // between the two, and the recorded order would differ from the real one.
                std::lock_guard lock(order_mutex);
                // A failed assertion here leaves only this thread's lambda; the missing messages
                // then make the wait for 1000 events fail too.
                ASSERT_TRUE(queue->send(generation, 9, text));
                order.push_back(text);
            }
        });
    }
    for (auto& s : senders) s.join();

    ASSERT_TRUE(pump_until([&] { return page.events.size() >= 1000; }));
    // The wait ends as soon as 1000 events are there, so a message delivered twice might still be
    // pending; draining first makes the exact count below meaningful.
    drain();
    ASSERT_EQ(page.events.size(), 1000u);
    for (std::size_t n = 0; n < order.size(); ++n) {
        // All four threads share channel 9, so its sequence runs from 0 to 999 without regard to
        // the sender. The text arrives as a JSON string, not as the object it spells.
        EXPECT_EQ(page.events[n], (json{9, n, order[n]})) << n;
    }
}

TEST(PageQueue, PostedTasksKeepTheirPlaceAmongMessages) {
    auto queue = std::make_shared<PageQueue>();
    Page page;
    queue->attach(page.evaluate());
    const auto g = queue->generation();
    ASSERT_TRUE(queue->send(g, 1, "\"a\""));
    ASSERT_TRUE(queue->post([&] { page.events.push_back("task"); }));
    ASSERT_TRUE(queue->send(g, 2, "\"b\""));
    ASSERT_TRUE(queue->send(g, 1, "\"c\""));
    ASSERT_TRUE(pump_until([&] { return page.events.size() >= 4; }));
    // Sequence numbers count per channel: channel 1 gets 0 and then 1, channel 2 starts at its own
    // 0, and the task between them uses up no number.
    EXPECT_EQ(page.events, (std::vector<json>{{1, 0, "\"a\""}, "task", {2, 0, "\"b\""}, {1, 1, "\"c\""}}));
}

TEST(PageQueue, ANewPageTakesNoMessagesForTheOldOne) {
    auto queue = std::make_shared<PageQueue>();
    Page page;
    queue->attach(page.evaluate());
    const auto old_page = queue->generation();
    ASSERT_TRUE(queue->send(old_page, 1, "\"queued for the old page\""));
    // Changes the generation, which both discards the message already queued and makes later sends
    // with the old number return false.
    queue->new_page();
    EXPECT_FALSE(queue->send(old_page, 1, "\"sent to the old page\""));
    // The new page's channel 1 counts from zero again.
    ASSERT_TRUE(queue->send(queue->generation(), 1, "\"new\""));
    // The marker is posted last, and tasks keep their place in the queue, so once it has run,
    // everything queued before it has been delivered or dropped. That is what proves the old
    // message is gone.
    bool marker = false;
    ASSERT_TRUE(queue->post([&] { marker = true; }));
    ASSERT_TRUE(pump_until([&] { return marker; }));
    EXPECT_EQ(page.events, (std::vector<json>{{1, 0, "\"new\""}}));
}

TEST(PageQueue, AfterCloseNothingIsTakenOrDelivered) {
    auto queue = std::make_shared<PageQueue>();
    Page page;
    queue->attach(page.evaluate());
    const auto g = queue->generation();
    ASSERT_TRUE(queue->send(g, 1, "1"));
    bool ran = false;
    ASSERT_TRUE(queue->post([&] { ran = true; }));
    // Closing comes while a message and a task are still waiting, so both the queued work and the
    // later calls are covered.
    queue->close();
    EXPECT_FALSE(queue->send(g, 1, "2"));
    EXPECT_FALSE(queue->post([&] { ran = true; }));
    // Gives the main context the chance to run anything still scheduled; without it the two checks
    // below would pass even if close dropped nothing.
    drain();
    EXPECT_TRUE(page.events.empty());
    EXPECT_FALSE(ran);
}

TEST(PageQueue, IllFormedTextStillMakesAValidScript) {
    auto queue = std::make_shared<PageQueue>();
    Page page;
    queue->attach(page.evaluate());
    // The byte FF can't occur in UTF-8 and has to become U+FFFD before the text goes into JSON.
    // The closing script tag and the line separator U+2028 are legal text that could upset a
    // script, and must arrive unchanged.
    ASSERT_TRUE(queue->send(queue->generation(), 1, "\"a\xff\"</script>\u2028"));
    ASSERT_TRUE(pump_until([&] { return !page.events.empty(); }));
    EXPECT_EQ(page.events[0][2], "\"a\xEF\xBF\xBD\"</script>\u2028");
}

}  // namespace
