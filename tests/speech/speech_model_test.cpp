#include "speech_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include <whisper.h>

#include "fixture_models.h"

namespace sonaline {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own, named after the test so that tests of this class
// don't meet in one place.
class SpeechModelLoad : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("speech-model-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed may have left files under the same name; a leftover model would
        // spoil the test for a missing file.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces any earlier model file, since opening for output truncates. The temporary stream
    // closes at the end of the statement, so the bytes are on file before a load follows.
    void write_model(const std::string& bytes) {
        std::ofstream(dir_ / SPEECH_MODEL_FILE, std::ios::binary) << bytes;
    }

    fs::path dir_;
};

TEST_F(SpeechModelLoad, LoadsContextAndStateFromTheModelsDirectory) {
    for (const char* fixture : {"scripted", "random"}) {
        Result<SpeechModel> model = load_whisper(speech_fixture(fixture));
        ASSERT_TRUE(model.ok()) << fixture << ": " << model.error();
        EXPECT_NE(model.value().context(), nullptr);
        EXPECT_NE(model.value().state(), nullptr);
    }
}

// The directory exists but is empty. The message ends with the path here, while a file that is
// present but unusable adds a colon and a reason.
TEST_F(SpeechModelLoad, MissingModelFileIsAnErrorNamingThePath) {
    Result<SpeechModel> model = load_whisper(dir_);
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error(), "The speech model could not be loaded from " + (dir_ / SPEECH_MODEL_FILE).string());
}

TEST_F(SpeechModelLoad, FilesThatAreNoModelAreErrors) {
    std::ifstream real(speech_fixture("scripted") / SPEECH_MODEL_FILE, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string model_bytes((std::istreambuf_iterator<char>(real)), std::istreambuf_iterator<char>());
    // Guards the case that halves the model: had the fixture not been read, half of nothing would
    // be an empty file and would test the wrong error.
    ASSERT_GT(model_bytes.size(), 1000000u);

    struct Case {
        const char* name;
        std::string bytes;
        std::string reason;
    };
    // Ordered by how far loading gets: no header at all, a header with the wrong magic number,
    // then a valid header with the weights ending early.
    const Case cases[] = {
        {"empty", "", "the file is cut short inside the header"},
        {"text", "this is not a speech model\n", "it is not a ggml model (wrong magic number)"},
        {"cut inside the weights", model_bytes.substr(0, model_bytes.size() / 2),
         "the file is cut short inside tensor 'decoder.token_embedding.weight'"},
    };
    for (const Case& c : cases) {
        write_model(c.bytes);
        Result<SpeechModel> model = load_whisper(dir_);
        ASSERT_FALSE(model.ok()) << c.name;
        EXPECT_EQ(model.error(),
                  "The speech model could not be loaded from " + (dir_ / SPEECH_MODEL_FILE).string() + ": " + c.reason)
            << c.name;
    }
}

namespace {

std::string fixture_bytes(const char* fixture) {
    std::ifstream in(speech_fixture(fixture) / SPEECH_MODEL_FILE, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::int32_t get_i32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return static_cast<std::int32_t>(v);
}

void put_i32(std::string& bytes, std::size_t at, std::int32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xff);
}

// The model with another vocabulary size: the header's count and the token
// embedding's rows (zero rows added at its end, or its last rows cut).
std::string with_vocabulary_size(std::string bytes, std::int32_t size) {
    const std::string name = "decoder.token_embedding.weight";
    const std::size_t at = bytes.find(name);
    if (at == std::string::npos) throw std::runtime_error("no token embedding");
    const std::size_t header = at - 20;  // dimensions, name length, type, two extents
    const std::int32_t type = get_i32(bytes, header + 8), width = get_i32(bytes, header + 12),
                       rows = get_i32(bytes, header + 16);
    const std::size_t row_bytes = std::size_t(width) * (type == 1 ? 2 : 4);
    const std::size_t end = at + name.size() + std::size_t(rows) * row_bytes;
    if (size > rows) {
        bytes.insert(end, std::size_t(size - rows) * row_bytes, '\0');
    } else {
        bytes.erase(end - std::size_t(rows - size) * row_bytes, std::size_t(rows - size) * row_bytes);
    }
    put_i32(bytes, header + 16, size);
    put_i32(bytes, 4, size);
    return bytes;
}

}  // namespace

TEST_F(SpeechModelLoad, VocabularySizesOfReleasedModelsLoadAndNoOthers) {
    // English-only models have 51,864 tokens, multilingual ones 51,865, and
    // those with the 100th language 51,866.
    const std::string model = fixture_bytes("scripted");
    for (std::int32_t size : {51864, 51865, 51866}) {
        write_model(with_vocabulary_size(model, size));
        Result<SpeechModel> loaded = load_whisper(dir_);
        ASSERT_TRUE(loaded.ok()) << size << ": " << loaded.error();
        EXPECT_EQ(whisper_n_vocab(loaded.value().context()), size);
    }
    for (std::int32_t size : {51863, 51867}) {
        write_model(with_vocabulary_size(model, size));
        Result<SpeechModel> loaded = load_whisper(dir_);
        ASSERT_FALSE(loaded.ok()) << size;
        EXPECT_EQ(loaded.error(), "The speech model could not be loaded from " + (dir_ / SPEECH_MODEL_FILE).string() +
                                      ": vocabulary size " + std::to_string(size) + " is not 51864 to 51866");
    }
}

TEST_F(SpeechModelLoad, PathWithNulByteIsAnErrorNotAShorterPath) {
    // Cut at the NUL, the path would name the scripted fixture, which loads.
    const std::string dir = speech_fixture("scripted").string();
    // The NUL is made with a count and a character because a string literal converted from a char
    // pointer would end there. The word after it must not be silently lost.
    Result<SpeechModel> model = load_whisper(fs::path(dir + std::string(1, '\0') + "elsewhere"));
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error(), "The speech model path holds a NUL byte");
}

TEST_F(SpeechModelLoad, ModelMovesWithItsContextAndState) {
    Result<SpeechModel> loaded = load_whisper(speech_fixture("scripted"));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // Taken before the move, to show that the new owner holds the very same context and not a
    // second one.
    whisper_context* context = loaded.value().context();
    SpeechModel moved = std::move(loaded).value();
    EXPECT_EQ(moved.context(), context);
    EXPECT_NE(moved.state(), nullptr);
}

TEST(SpeechContextParams, GpuOnFlashAttentionOffNoTokenTimestamps) {
    const whisper_context_params p = speech_context_params();
    EXPECT_TRUE(p.use_gpu);
    EXPECT_FALSE(p.flash_attn);
    EXPECT_EQ(p.gpu_device, 0);
    EXPECT_FALSE(p.dtw_token_timestamps);
    EXPECT_EQ(p.dtw_aheads_preset, WHISPER_AHEADS_NONE);
    EXPECT_EQ(p.dtw_n_top, -1);
    EXPECT_EQ(p.dtw_aheads.n_heads, 0u);
    EXPECT_EQ(p.dtw_aheads.heads, nullptr);
    // 128 * 1024 * 1024 bytes.
    EXPECT_EQ(p.dtw_mem_size, 134217728u);
}

}  // namespace
}  // namespace sonaline
