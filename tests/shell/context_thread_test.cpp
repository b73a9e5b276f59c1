// The program's context: built on its own thread, from its configuration.
#include <gtest/gtest.h>

#include <pthread.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "context_thread.h"
#include "desktop_config.h"

namespace {

using namespace sonaline;

// The stack size and the name belong to the running thread, so the body reads them about itself
// and leaves them in locals of the test. Reading those locals afterwards relies on the body having
// finished by the time the builder returns.
TEST(ContextThread, BuildsOnANamedThreadWithTheLargeStack) {
    std::size_t stack = 0;
    std::string name;
    auto context = build_context_on_thread([&] {
        pthread_attr_t attributes;
        // Fills the attributes from the live thread, so the size is the one it really got. The
        // attributes object has to be destroyed again afterwards.
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        // Linux limits a thread name to 16 bytes with its closing NUL, so this buffer holds the
        // longest possible name.
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        return context_thread_body();
    });
    ASSERT_TRUE(context) << context.error();
    // Compared with "at least" because the system may give a thread more stack than was asked for.
    EXPECT_GE(stack, CONTEXT_THREAD_STACK);
    EXPECT_EQ(name, CONTEXT_THREAD_NAME);
}

TEST(ContextThread, AThreadThatCannotBeMadeIsAnError) {
    // A stack below the system minimum is refused before any thread exists.
    auto context = build_context_on_thread([] { return context_thread_body(); }, PTHREAD_STACK_MIN - 1);
    ASSERT_FALSE(context);
    // Only the start of the message is compared: the text after the colon may differ between
    // systems.
    EXPECT_EQ(context.error().rfind("unable to create thread with 8MiB stack: ", 0), 0u) << context.error();
}

TEST(ContextThreadDeathTest, ABodyThatFailsEndsTheProcessWith101) {
    // The threadsafe style runs the test binary anew for the child, instead of carrying on from a
    // bare fork, which suits a statement that starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    EXPECT_EXIT((void)build_context_on_thread([]() -> shell::Context { throw std::runtime_error("no assets"); }),
                testing::ExitedWithCode(101), "generated application context failed during creation");
}

TEST(DesktopConfig, HoldsTheProgramsConfiguration) {
    auto context = context_thread_body();
    const auto& config = context.config;
    EXPECT_EQ(config.product_name, "Sonaline");
    EXPECT_EQ(config.window.title, "Sonaline");
    EXPECT_EQ(config.version, "0.2.1");
    EXPECT_EQ(config.identifier, "com.auralyne.desktop");
    EXPECT_EQ(config.window.label, "main");
    EXPECT_EQ(config.window.page, "index.html");
    EXPECT_EQ((std::pair{config.window.width, config.window.height}), (std::pair{940, 600}));
    EXPECT_EQ((std::pair{config.window.min_width, config.window.min_height}), (std::pair{650, 390}));
    EXPECT_EQ(config.content_security_policy,
              "default-src 'self'; connect-src 'none'; frame-src 'none'; object-src 'none'; "
              "style-src 'self' 'unsafe-inline'");
    for (const char* path : {"/index.html", "/assets/index-DqU0V9AP.js", "/assets/index-CLzTrO5X.css"})
        EXPECT_NE(context.assets.find(path), nullptr) << path;
    EXPECT_EQ(context.assets.all().size(), 3u);
    EXPECT_EQ(context.icon.width, 512);
    EXPECT_EQ(context.icon.height, 512);
    EXPECT_EQ(context.icon.rgba.size(), 1'048'576u);
}

}  // namespace
