#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "self_test.h"

using namespace sonaline;
namespace fs = std::filesystem;

namespace {

// Ignores its input and gives back the stored result, so a case can script a translation or an
// error.
struct Echo : TextTranslator {
    Result<std::string> translation;
    explicit Echo(Result<std::string> t) : translation(std::move(t)) {}
    Result<std::string> translate(std::string_view) override { return translation; }
};

struct Silent : SpeechRecognizer {
    std::string on;
    explicit Silent(std::string device) : on(std::move(device)) {}
    Result<std::string> transcribe(const std::vector<float>&, Language) override { return std::string(); }
    std::string device() const override { return on; }
};

// The loads are kept in call order, each starting with "speech " or "translator " and followed by
// the directories passed.
struct Outcome {
    int status;
    std::string out, err;
    std::vector<std::string> loads;
};

// The rewind is needed because writing left the position at the end of the file. The character is
// held as an int so that EOF stays distinct from every byte value, which matters for the UTF-8
// text here.
std::string read_all(std::FILE* f) {
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
}

Outcome run(std::optional<std::string> speech_error, std::optional<std::string> translator_error,
            Result<std::string> translation, Result<fs::path> exe = fs::path("/opt/s/bin/sonaline"),
            std::string device = "") {
    Outcome o;
    WorkerParts parts;
    parts.load_recognizer = [&](const fs::path& dir) -> Result<std::unique_ptr<SpeechRecognizer>> {
        o.loads.push_back("speech " + dir.string());
        if (speech_error) return Error{*speech_error};
        return std::unique_ptr<SpeechRecognizer>(std::make_unique<Silent>(device));
    };
    parts.load_translator = [&](const fs::path& rt, const fs::path& dir) -> Result<std::unique_ptr<TextTranslator>> {
        o.loads.push_back("translator " + rt.string() + " " + dir.string());
        if (translator_error) return Error{*translator_error};
        return std::unique_ptr<TextTranslator>(std::make_unique<Echo>(translation));
    };
    std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::tmpfile(), &std::fclose), err(std::tmpfile(), &std::fclose);
    o.status = run_self_test(parts, exe, out.get(), err.get());
    o.out = read_all(out.get());
    o.err = read_all(err.get());
    return o;
}

}  // namespace

TEST(SelfTest, Outcomes) {
    struct Case {
        const char* name;
        Outcome got;
        int status;
        std::string out, err;
        std::size_t loads;
    };
    const Case cases[] = {
        {"ready", run({}, {}, std::string("明天早上去伦敦的火车出发。")), 0,
         "Offline models ready: 明天早上去伦敦的火车出发。\n", "", 2},
        {"bare word", run({}, {}, std::string("伦敦")), 0, "Offline models ready: 伦敦\n", "", 2},
        {"speech model missing", run("failed to open ggml-small.bin", {}, std::string("伦敦")), 1, "",
         "failed to open ggml-small.bin\n", 1},
        {"translator fails", run({}, "ONNX Runtime is missing", std::string("伦敦")), 1, "",
         "ONNX Runtime is missing\n", 2},
        {"translation fails", run({}, {}, Error{"empty logits"}), 1, "", "empty logits\n", 2},
        {"unexpected", run({}, {}, std::string("London")), 1, "", "Unexpected translation: London\n", 2},
        {"no executable", run({}, {}, std::string("伦敦"), Error{"No such file or directory"}), 1, "",
         "No such file or directory\n", 0},
        // Where speech ran goes to standard error, and only once the test passed.
        {"ready on a GPU", run({}, {}, std::string("伦敦"), fs::path("/opt/s/bin/sonaline"), "GPU Vulkan0 (Radeon)"), 0,
         "Offline models ready: 伦敦\n", "Speech recognition ran on: GPU Vulkan0 (Radeon)\n", 2},
        {"translator fails on the CPU", run({}, "ONNX Runtime is missing", std::string("伦敦"), fs::path("/opt/s/bin/sonaline"), "CPU"),
         1, "", "ONNX Runtime is missing\n", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.status, c.status) << c.name;
        EXPECT_EQ(c.got.out, c.out) << c.name;
        EXPECT_EQ(c.got.err, c.err) << c.name;
        EXPECT_EQ(c.got.loads.size(), c.loads) << c.name;
    }
    EXPECT_EQ(cases[0].got.loads,
              (std::vector<std::string>{"speech /opt/s/bin/../Resources/models",
                                        "translator /opt/s/bin/../Resources/models /opt/s/bin/../Resources/models"}));
}
