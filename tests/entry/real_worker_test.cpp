// The transcription worker with the real parts: whisper.cpp on the scripted
// fixture speech model, the fixture translator on the real ONNX Runtime, and
// the real model check, fed through the segmenter like captured audio.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "session.h"
#include "support/fixture_models_dir.h"
#include "support/pipeline_fixture.h"
#include "translate_text.h"
#include "translator.h"
#include "worker.h"

namespace fs = std::filesystem;
using namespace sonaline;

namespace {

// Real whisper.cpp and ONNX Runtime runs share the machine with the whole
// parallel test run, so they get more room than the scripted ones.
constexpr std::chrono::seconds REAL_MODELS_BOUND{300};

// Gives each test its own directory tree: fixture models under Resources and an empty data
// directory, so a test that needs a downloaded model has to put it there itself.
class RealWorker : public PipelineTest {
protected:
    // The base setup runs first, then the real parts are installed. The process id in the
    // directory name keeps test processes running at the same time apart, and the remove_all
    // clears what an earlier process with the same id may have left.
    void SetUp() override {
        PipelineTest::SetUp();
        speech().install_around(real_worker_parts());
        root = fs::temp_directory_path() / ("sonaline-worker-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fake::link_fixture_models(root / "Resources" / "models");
        fs::create_directories(root / "data");
        app.resources = root / "Resources";
        app.data = root / "data";  // no downloaded model there
    }
    // The files go last, so they are still in place while the base teardown runs.
    void TearDown() override {
        PipelineTest::TearDown();
        fs::remove_all(root);
    }
    fs::path root;
};

// Runs the translator directly on the same fixture, so the tests compare with what the model
// really gives and not with fixed text. A failure comes back as text such as "load failed: ...",
// which then shows up in the failed comparison.
std::string expected_translation(const fs::path& runtime, const fs::path& models, const std::string& text) {
    auto translator = translate::load_translator(runtime, models);
    if (!translator) return "load failed: " + translator.error();
    auto translation = translate::translate_text(translator.value(), text);
    return translation ? translation.value() : "translate failed: " + translation.error();
}

}  // namespace

// One utterance gives two messages with the same id and rev: the row with a null translation, then
// the row with the text filled in. The expected rev of 24000 works out at 320 for each of the 10 +
// 40 + 25 frames delivered.
TEST_F(RealWorker, SpeechBecomesARowAndThenItsTranslation) {
    auto channel = start_session(21, true, Languages{Language::en, Language::zh});
    ASSERT_TRUE(source(21, 1, 4, "mic").ok());
    capture().deliver(0, frames(10, 0.0f) + frames(40, 0.2f) + frames(25, 0.0f));
    ASSERT_TRUE(channel->wait_for(2, REAL_MODELS_BOUND));
    const std::string translation = expected_translation(root / "Resources" / "models", root / "Resources" / "models", "hello world");
    // Stops right after "translation": so that either null or a quoted string can follow. The
    // translation is pasted in unescaped, which holds only while it has no character that JSON
    // would escape.
    const std::string row = R"({"id":4000000,"rev":24000,"text":"hello world","translation":)";
    EXPECT_EQ(channel->messages()[0], R"({"session":21,"token":4,"source":"mic","row":)" + row + R"(null,"final":true}})");
    EXPECT_EQ(channel->messages()[1],
              R"({"session":21,"token":4,"source":"mic","row":)" + row + "\"" + translation + R"(","final":true}})");
}

TEST_F(RealWorker, EnglishTargetWithoutTheDownloadedModelEndsTheSession) {
    auto channel = start_session(22, true, Languages{Language::zh, Language::en});
    ASSERT_TRUE(source(22, 0, 1, "system").ok());
    // Capture starts before the audio is delivered and is read only after the worker has ended, so
    // the line it logs cannot be missed.
    testing::internal::CaptureStderr();
    capture().deliver(0, frames(40, 0.2f) + frames(25, 0.0f));
    ASSERT_TRUE(channel->wait_for(2, REAL_MODELS_BOUND));
    ASSERT_TRUE(speech().wait_all_ended());
    ASSERT_TRUE(wait_no_session());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Local inference: Invalid translation model\n");
    EXPECT_FALSE(SESSION.lock().slot().has_value());
    EXPECT_EQ(capture().overlays().back(), "[null,null]");
}

TEST_F(RealWorker, EnglishTargetTranslatesWithTheDownloadedModelOnTheResourcesRuntime) {
    // The fixture model cannot match the catalogue's digests: only the check is scripted.
    WorkerParts parts = real_worker_parts();
    parts.verify_model_files = [](const fs::path& dir) { return fs::exists(dir / "tokenizer.json"); };
    // Replaces the parts that SetUp installed, before the session starts.
    speech().install_around(parts);
    const fs::path downloaded = root / "data" / "models" / "opus-mt-zh-en";
    fs::create_directories(downloaded);
    fake::link_translator_fixture(downloaded, "zh-en");

    auto channel = start_session(23, true, Languages{Language::zh, Language::en});
    ASSERT_TRUE(source(23, 0, 2, "system").ok());
    testing::internal::CaptureStderr();
    capture().deliver(0, frames(10, 0.0f) + frames(40, 0.2f) + frames(25, 0.0f));
    // Kept in a variable because a failing ASSERT returns at once, which would leave the stderr
    // capture open and hide what was logged.
    const bool arrived = channel->wait_for(2, REAL_MODELS_BOUND);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(arrived);
    const std::string translation = expected_translation(root / "Resources" / "models", downloaded, "hello world");
    // Failure texts contain "failed", so this keeps a broken fixture from passing as an expected
    // translation.
    EXPECT_EQ(translation.find("failed"), std::string::npos) << translation;
    const std::string row = R"({"id":2000000,"rev":24000,"text":"hello world","translation":)";
    EXPECT_EQ(channel->messages()[1],
              R"({"session":23,"token":2,"source":"system","row":)" + row + "\"" + translation + R"(","final":true}})");
}
