// Sessions replaced and sources switched while capture threads keep
// delivering audio; meant to run under the sanitizers too.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "session.h"
#include "support/pipeline_fixture.h"

using namespace sonaline;

TEST_F(PipelineTest, StartReplacesSessionsWhileChunksArrive) {
    // Speech with pauses, so that every capture thread keeps producing jobs.
    capture().stream_on_start(frames(8, 0.2f) + frames(30, 0.0f));
    std::vector<std::shared_ptr<fake::RecordingChannel>> channels;
    for (std::uint64_t id = 1; id <= 30; ++id) {
        channels.push_back(start_session(id, id % 2 == 0));
        ASSERT_TRUE(source(id, 0, 1, "system").ok());
        ASSERT_TRUE(source(id, 1, 1, "mic").ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(source(id, 1, 2, "mic-2").ok());
        languages(id, Languages{Language::zh, Language::en});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop();
    ASSERT_TRUE(speech().wait_all_ended());
    EXPECT_EQ(speech().ended(), 30);

    // Every event went to the channel of the session it names, with a live token.
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const std::string session = "{\"session\":" + std::to_string(i + 1) + ",";
        for (const auto& message : channels[i]->messages()) EXPECT_EQ(message.rfind(session, 0), 0u) << message;
    }
    // Each capture was stopped exactly once (violations are checked on tear-down).
    for (const auto& c : capture().captures()) EXPECT_TRUE(c.stopped) << c.id;
}
