// The whole pipeline once: the session core with the real worker parts and
// the fixture speech model, fed by the real capture module from the private
// PulseAudio server, turns speech played to the default sink into a caption.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "capture_task.h"
#include "fake_app.h"
#include "fixture_models_dir.h"
#include "log_recorder.h"
#include "pulse_support.h"
#include "recording_channel.h"
#include "session_commands.h"
#include "worker_parts.h"

namespace fs = std::filesystem;
using namespace sonaline;

namespace {

TEST(PulsePipeline, SpeechPlayedToTheDefaultSinkBecomesACaption) {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under tests/harness/with-pulse";
    pulse_test::Scratch scratch;
    fake::link_fixture_models(scratch.dir / "Resources" / "models");
    fs::create_directories(scratch.dir / "data");
    fake::FakeApp app;
    app.resources = scratch.dir / "Resources";
    app.data = scratch.dir / "data";
    set_worker_parts(real_worker_parts());

    const auto log = LogRecorder::install();
    auto channel = std::make_shared<fake::RecordingChannel>();
    ASSERT_TRUE(start(app, false, 51, Languages{Language::en, std::nullopt}, channel).ok());
    ASSERT_TRUE(source(51, 0, 1, std::string("system")).ok());
    // The speech begins only once the monitor's stream delivers: played
    // before, it would be lost.
    ASSERT_TRUE(log->wait_for("system tap first callback:"));
    ASSERT_EQ(pulse_test::play(pulse_test::speak(scratch.dir, "Hello world, this is the computer speaking.")), 0);

    bool captioned = false;
    for (std::size_t n = 1; !captioned && channel->wait_for(n, std::chrono::seconds(300)); ++n) {
        const std::string message = channel->messages()[n - 1];
        EXPECT_EQ(message.find("\"status\""), std::string::npos) << message;
        captioned = message.find(R"("session":51,"token":1,"source":"system","row":)") != std::string::npos &&
                    message.find(R"("text":"hello world")") != std::string::npos &&
                    message.find(R"("final":true)") != std::string::npos;
    }
    EXPECT_TRUE(captioned) << testing::PrintToString(channel->messages());
    stop();
    EXPECT_TRUE(capture::wait_tasks_ended(std::chrono::seconds(30)));
}

}  // namespace
