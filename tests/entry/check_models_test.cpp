// The real program's self-test, run as a user would, in a private copy of the
// installed layout: bin/sonaline beside Resources/models.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fixture_models_dir.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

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
        fake::link_fixture_models(models());
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path models() const { return root / "Resources" / "models"; }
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
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Offline models ready: ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("伦敦"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    }
}

TEST_F(CheckModels, SpeechModelMissing) {
    fs::remove(models() / "ggml-small.bin");
    fs::remove(models() / "libonnxruntime.so");  // the translator is never reached
    auto r = run("--check-models");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "The speech model could not be loaded from " + (root / "bin" / ".." / "Resources" / "models" / "ggml-small.bin").string() + "\n");
}

TEST_F(CheckModels, TranslationWithoutTheExpectedWord) {
    fake::link_translator_fixture(models(), "width2");  // a decoder that can only end at once
    auto r = run("--check-models");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unexpected translation: \n");
}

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
        EXPECT_EQ(r.err.rfind("desktop runtime: ", 0), 0u) << args << ": " << r.err;
    }
}
