// The real program's self-test and its hand-over to the desktop, run as a user
// would, in a private copy of the installed layout: bin/sonaline and
// bin/sonaline-desktop beside Resources/models.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/fixture_models_dir.h"

namespace fs = std::filesystem;

namespace {

// What one run of the program left behind. The status is the exit code, or -1 if the shell was
// ended by a signal, a value that no test expects.
struct Outcome {
    int status;
    std::string out, err;
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, just like an
// empty file, so callers that need content have to check for it.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CheckModels : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("sonaline-check-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "bin");
        // A copy, not a link: the program finds its resources from its own path.
        fs::copy_file(PROGRAM, root / "bin" / "sonaline");
        fs::copy_file(DESKTOP_PROGRAM, desktop());
        fake::link_fixture_models(models());
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path models() const { return root / "Resources" / "models"; }
    fs::path desktop() const { return root / "bin" / "sonaline-desktop"; }
    Outcome run(const std::string& args, const std::string& prefix = "") {
        const fs::path out = root / "out", err = root / "err";
        const std::string command = prefix + "'" + (root / "bin" / "sonaline").string() + "' " + args + " >'" + out.string() +
                                    "' 2>'" + err.string() + "' </dev/null";
        const int raw = std::system(command.c_str());
        return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    }

    fs::path root;
};

}  // namespace

TEST_F(CheckModels, ModelsInPlace) {
    for (const std::string args : {"--check-models", "--check-models extra arguments"}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        // One line on where speech ran: the CPU here, or the machine's GPU.
        EXPECT_TRUE(r.err == "Speech recognition ran on: CPU\n" ||
                    (r.err.rfind("Speech recognition ran on: GPU ", 0) == 0 && r.err.find('\n') == r.err.size() - 1))
            << r.err;
        EXPECT_EQ(r.out.rfind("Offline models ready: ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("伦敦"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    }
}

// Both models are broken at once, so the message shows which is checked first: the speech model.
// Its path keeps the `..` between bin and Resources, so the expected text is built the same way
// and not normalised.
TEST_F(CheckModels, SpeechModelMissing) {
    fs::remove(models() / "ggml-small.bin");
    fs::remove(models() / "libonnxruntime.so");  // the translator is never reached
    auto r = run("--check-models");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "The speech model could not be loaded from " + (root / "bin" / ".." / "Resources" / "models" / "ggml-small.bin").string() + "\n");
}

// The models load, but the translation comes out empty. That is a failure of its own, and the
// message ends right after the colon and the space.
TEST_F(CheckModels, TranslationWithoutTheExpectedWord) {
    fake::link_translator_fixture(models(), "width2");  // a decoder that can only end at once
    auto r = run("--check-models");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unexpected translation: \n");
}

// Here the speech model is intact, so the check gets past it and stops at the translator's
// library.
TEST_F(CheckModels, RuntimeMissing) {
    fs::remove(models() / "libonnxruntime.so");
    auto r = run("--check-models");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ONNX Runtime is missing\n");
}

TEST_F(CheckModels, OtherArgumentsStartTheDesktop) {
    // Without a display the desktop cannot start, which is how it shows here.
    for (const std::string args : {"", "--CHECK-MODELS", "--check-models=1", "x --check-models"}) {
        auto r = run(args, "env -u DISPLAY -u WAYLAND_DISPLAY ");
        EXPECT_EQ(r.status, 101) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_EQ(r.err.rfind("desktop runtime: cannot open display", 0), 0u) << args << ": " << r.err;
    }
}

TEST_F(CheckModels, DesktopThatCannotBeStartedExitsWith101) {
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& desktop);
        const char* reason;
    };
    const Case cases[] = {
        {"missing", [](const fs::path& d) { fs::remove(d); }, "No such file or directory"},
        {"not executable",
         [](const fs::path& d) { fs::permissions(d, fs::perms::owner_read | fs::perms::owner_write); },
         "Permission denied"},
        {"a directory", [](const fs::path& d) { fs::remove(d); fs::create_directory(d); }, "Permission denied"},
    };
    for (const Case& c : cases) {
        fs::remove_all(desktop());
        fs::copy_file(DESKTOP_PROGRAM, desktop());
        c.spoil(desktop());
        auto r = run("", "env -u DISPLAY -u WAYLAND_DISPLAY ");
        EXPECT_EQ(r.status, 101) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "desktop runtime: cannot start " + desktop().string() + ": " + c.reason + "\n") << c.name;
    }
}

TEST_F(CheckModels, SelfTestLoadsNoDesktopLibrary) {
    // The dynamic loader's own record of every object it maps (a line
    // "<tab>file=NAME [0]; ..." each), the ONNX Runtime opened during the
    // translation included.
    const fs::path record = root / "loaded";
    auto r = run("--check-models", "LD_DEBUG=files LD_DEBUG_OUTPUT='" + record.string() + "' ");
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> loaded;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (!entry.path().filename().string().starts_with("loaded")) continue;
        std::istringstream lines(slurp(entry.path()));
        for (std::string line; std::getline(lines, line);)
            if (const auto at = line.find("\tfile="); at != std::string::npos)
                loaded.insert(line.substr(at + 6, line.find(' ', at) - at - 6));
    }
    std::string all;
    for (const std::string& name : loaded) all += name + " ";
    ASSERT_TRUE(loaded.contains("libc.so.6")) << all;
    ASSERT_TRUE(std::any_of(loaded.begin(), loaded.end(),
                            [](const std::string& n) { return n.ends_with("libonnxruntime.so"); }))
        << "the record covers the whole run: " << all;
    // X11's client libraries are left out of the list: the Vulkan drivers the
    // speech model's GPU search opens bring them for their window support.
    std::string desktop;
    for (const std::string& name : loaded)
        for (const char* library : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsoup", "libgst",
                                    "libpulse", "libsoxr", "libwebrtc", "libcairo", "libpango", "libglib",
                                    "libgobject", "libgio", "libsystemd", "libcrypto"})
            if (fs::path(name).filename().string().starts_with(library)) desktop += name + " ";
    EXPECT_EQ(desktop, "") << "all mapped: " << all;
}

namespace {

std::string scripted_model_bytes() {
    return slurp(fs::path(SPEECH_FIXTURES_DIR) / "scripted" / "ggml-small.bin");
}

// Overwrites four bytes in place, lowest first, so the length of the file does not change: 60000
// is 0xEA60 and becomes 60 EA 00 00. The cast to unsigned makes -1 shift as four FF bytes.
void put_i32(std::string& bytes, std::size_t offset, std::int32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xff);
}

// Header field k (0: vocabulary size ... 10: weight type) follows the magic.
std::string with_header_field(int field, std::int32_t value) {
    std::string bytes = scripted_model_bytes();
    // Field 4, for example, lies at offset 4 + 16 = 20.
    put_i32(bytes, 4 + 4 * field, value);
    return bytes;
}

// The tensor whose name is given, with its dimension count changed or its name's last byte replaced.
std::string with_tensor(const std::string& name, std::int32_t dims, char last) {
    std::string bytes = scripted_model_bytes();
    // Finds the first match, so the name must not occur earlier as part of another one. A 0 for
    // dims or last leaves that part unchanged.
    const std::size_t at = bytes.find(name);
    if (at == std::string::npos) throw std::runtime_error("no tensor " + name);
    // The count is 16 bytes before the name only if there is a single extent; with two, this would
    // overwrite a different field.
    if (dims) put_i32(bytes, at - 4 * 1 - 12, dims);  // a one-dimensional tensor: 3 fields and one extent
    // The name keeps its length, so the rest of the file still lines up and only the lookup of the
    // name can fail.
    if (last) bytes[at + name.size() - 1] = last;
    return bytes;
}

// The mel filters (80 x 201 floats) lie between the header and the vocabulary,
// whose first 256 entries are the single bytes, 5 bytes each.
constexpr std::size_t VOCABULARY_AT = 4 + 11 * 4 + 8 + 80 * 201 * 4;

}  // namespace

TEST_F(CheckModels, SpeechModelsThatWouldNotWorkAreRejected) {
    const std::string model = scripted_model_bytes();
    ASSERT_GT(model.size(), 1000000u);
    std::string no_space = model;
    ASSERT_EQ(no_space[VOCABULARY_AT + 4 + 32 * 5 + 4], ' ');
    no_space[VOCABULARY_AT + 4 + 32 * 5 + 4] = '#';
    std::string too_many_tokens = model;
    put_i32(too_many_tokens, VOCABULARY_AT, 60000);

    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"magic only", model.substr(0, 4), "the file is cut short inside the header"},
        {"40 bytes", model.substr(0, 40), "the file is cut short inside the header"},
        {"1 KB", model.substr(0, 1024), "the file is cut short inside the mel filters"},
        {"cut in the vocabulary", model.substr(0, VOCABULARY_AT + 100), "the file is cut short inside the vocabulary"},
        // Ends where the tensors would start: whisper.cpp alone would take it for an empty test model.
        {"cut right after the vocabulary", model.substr(0, model.find("encoder.positional_embedding") - 20),
         "tensor 'decoder.blocks.0.attn.key.weight' is missing"},
        {"half", model.substr(0, model.size() / 2), "the file is cut short inside tensor 'decoder.token_embedding.weight'"},
        {"all but one byte", model.substr(0, model.size() - 1), "the file is cut short inside tensor '"},
        {"one byte too many", model + "x", "the file is cut short inside a tensor header"},
        {"audio layers 2^24", with_header_field(4, 1 << 24), "audio layer count 16777216 is not 1 to 64"},
        {"text layers 2^24", with_header_field(8, 1 << 24), "text layer count 16777216 is not 1 to 64"},
        {"no audio heads", with_header_field(3, 0), "audio head count 0 does not divide state size 64"},
        {"no text heads", with_header_field(7, 0), "text head count 0 does not divide state size 64"},
        {"heads not dividing the state", with_header_field(3, 5), "audio head count 5 does not divide state size 64"},
        {"unknown weight type", with_header_field(10, 5), "weight type 5 is unknown"},
        {"negative weight type", with_header_field(10, -1), "weight type -1 is unknown"},
        {"K-quant blocks wider than the state", with_header_field(10, 12), "state size 64 does not fit weight type 12"},
        {"vocabulary size 1", with_header_field(0, 1), "vocabulary size 1 is not 51864 to 51866"},
        {"states that differ", with_header_field(6, 128), "audio state 64 differs from text state 128"},
        {"audio context 3000", with_header_field(1, 3000), "audio context 3000 is not 1500"},
        {"text context 0", with_header_field(5, 0), "text context 0 is not 448"},
        {"mel bands 81", with_header_field(9, 81), "mel band count 81 is not 80 or 128"},
        {"state size 0", [] { std::string b = with_header_field(2, 0); put_i32(b, 4 + 6 * 4, 0); return b; }(),
         "state size 0 is not 1 to 4096"},
        {"no \" \" token", no_space, "the vocabulary lacks the token \" \""},
        {"more tokens than the model has", too_many_tokens, "the vocabulary holds 60000 tokens, more than the model's 51865"},
        {"unknown tensor", with_tensor("decoder.ln.bias", 0, '\n'), "tensor 'decoder.ln.bia\\x0a' is not part of this model"},
        {"tensor with 7 dimensions", with_tensor("decoder.ln.bias", 7, 0), "a tensor has 7 dimensions"},
    };
    for (const Case& c : cases) {
        fs::remove(models() / "ggml-small.bin");
        std::ofstream(models() / "ggml-small.bin", std::ios::binary) << c.bytes;
        auto r = run("--check-models");
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err.rfind("The speech model could not be loaded from " +
                                  (root / "bin" / ".." / "Resources" / "models" / "ggml-small.bin").string() + ": " +
                                  c.reason,
                              0),
                  0u)
            << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": one line: " << r.err;
    }
}

// The message gives the path without a reason, the same as for a missing file. If the program did
// block on the FIFO, this test would hang rather than fail.
TEST_F(CheckModels, SpeechModelThatIsNoRegularFileIsRejected) {
    // A FIFO without a writer would block a plain open for ever.
    fs::remove(models() / "ggml-small.bin");
    ASSERT_EQ(::mkfifo((models() / "ggml-small.bin").c_str(), 0600), 0);
    auto r = run("--check-models");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "The speech model could not be loaded from " +
                         (root / "bin" / ".." / "Resources" / "models" / "ggml-small.bin").string() + "\n");
}

// The counterpart to the rejected cases: it shows that they fail because of their changed bytes
// and not because the model was written as a plain file.
TEST_F(CheckModels, SpeechModelCopiedIntoPlaceStillPasses) {
    // The same bytes the rejected cases start from, as a file rather than a link.
    const std::string model = scripted_model_bytes();
    fs::remove(models() / "ggml-small.bin");
    std::ofstream(models() / "ggml-small.bin", std::ios::binary) << model;
    auto r = run("--check-models");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Offline models ready: ", 0), 0u) << r.out;
}
