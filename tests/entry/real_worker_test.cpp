// The transcription worker with the real parts: whisper.cpp on the scripted
// fixture speech model, the fixture translator on the real ONNX Runtime, and
// the real model check, fed through the segmenter like captured audio.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "session.h"
#include "support/pipeline_fixture.h"
#include "translate_text.h"
#include "translator.h"
#include "worker.h"

namespace fs = std::filesystem;
using namespace sonaline;

namespace {

bool wait_messages(const fake::RecordingChannel& channel, std::size_t n) {
    for (int i = 0; i < 3000; ++i) {
        if (channel.messages().size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class RealWorker : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        speech().install_around(real_worker_parts());
        root = fs::temp_directory_path() / ("sonaline-worker-" + std::to_string(::getpid()));
        fs::remove_all(root);
        const fs::path models = root / "Resources" / "models";
        fs::create_directories(models);
        fs::create_directories(root / "data");
        fs::create_symlink(RUNTIME_LIBRARY, models / "libonnxruntime.so");
        fs::create_symlink(fs::path(SPEECH_FIXTURES_DIR) / "scripted" / "ggml-small.bin", models / "ggml-small.bin");
        for (const char* file : {"tokenizer.json", "encoder_model_quantized.onnx", "decoder_model_quantized.onnx"})
            fs::create_symlink(fs::path(TRANSLATE_FIXTURES) / "en-zh-quantized" / file, models / file);
        app.resources = root / "Resources";
        app.data = root / "data";  // no downloaded model there
    }
    void TearDown() override {
        PipelineTest::TearDown();
        fs::remove_all(root);
    }
    fs::path root;
};

std::string expected_translation(const fs::path& models, const std::string& text) {
    auto translator = translate::load_translator(models, models);
    if (!translator) return "load failed: " + translator.error();
    auto translation = translate::translate_text(translator.value(), text);
    return translation ? translation.value() : "translate failed: " + translation.error();
}

}  // namespace

TEST_F(RealWorker, SpeechBecomesARowAndThenItsTranslation) {
    auto channel = start_session(21, true, Languages{Language::en, Language::zh});
    ASSERT_TRUE(source(21, 1, 4, "mic").ok());
    capture().deliver(0, frames(10, 0.0f) + frames(40, 0.2f) + frames(25, 0.0f));
    ASSERT_TRUE(wait_messages(*channel, 2));
    const std::string translation = expected_translation(root / "Resources" / "models", "hello world");
    const std::string row = R"({"id":4000000,"rev":24000,"text":"hello world","translation":)";
    EXPECT_EQ(channel->messages()[0], R"({"session":21,"token":4,"source":"mic","row":)" + row + R"(null,"final":true}})");
    EXPECT_EQ(channel->messages()[1],
              R"({"session":21,"token":4,"source":"mic","row":)" + row + "\"" + translation + R"(","final":true}})");
}

TEST_F(RealWorker, EnglishTargetWithoutTheDownloadedModelEndsTheSession) {
    auto channel = start_session(22, true, Languages{Language::zh, Language::en});
    ASSERT_TRUE(source(22, 0, 1, "system").ok());
    testing::internal::CaptureStderr();
    capture().deliver(0, frames(40, 0.2f) + frames(25, 0.0f));
    ASSERT_TRUE(wait_messages(*channel, 2));
    ASSERT_TRUE(speech().wait_all_ended());
    for (int i = 0; i < 1000 && SESSION.lock().slot(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Local inference: Invalid translation model\n");
    EXPECT_FALSE(SESSION.lock().slot().has_value());
    EXPECT_EQ(capture().overlays().back(), "[null,null]");
}
