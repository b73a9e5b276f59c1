/*
 * Tests how load_translator() turns a runtime directory and a model directory into a working
 * translator, or into an error text that names the cause, and how corrected_definition() rewrites
 * a tokenizer definition. Cases with damaged models work on copies inside a ScratchDir, so the
 * shared fixtures stay as they are. The runtime library is state of the whole process: the first
 * one chosen also serves later loads. Cases that need an unusable library therefore run in a child
 * process through in_fresh_process().
 */
#include "translator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fixtures.h"
#include "translate_text.h"

using namespace sonaline::translate;
namespace fs = std::filesystem;
using nlohmann::json;

TEST(LoadTranslator, WithoutTheLibraryFileNothingElseIsRead) {
    fixture::ScratchDir scratch;
    const fs::path as_directory = scratch.path() / "dir-runtime";
    // This makes a directory with the library's file name, so a check for mere existence would let
    // it pass.
    fs::create_directories(as_directory / RUNTIME_LIBRARY_FILE);
    const fs::path empty = scratch.path() / "empty-runtime";
    fs::create_directories(empty);
    // The model directory does not even exist: the library check comes first.
    for (const fs::path& runtime : {empty, as_directory}) {
        auto loaded = load_translator(runtime, scratch.path() / "no-model");
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error(), "ONNX Runtime is missing");
    }
}

TEST(LoadTranslator, ShippedModelFromOneDirectory) {
    // Written differently but component for component the same directory.
    const std::string dir = fixture::models("en-zh").string();
    auto loaded = load_translator(dir + "/", dir + "//./");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // Used unchanged: the charsmap applies and unknown text takes unk_id 2.
    EXPECT_EQ(loaded.value().tokenizer.normalize("Ｔｅａ"), "Tea");
    auto ids = loaded.value().tokenizer.encode("\u2708", true);
    ASSERT_TRUE(ids.ok()) << ids.error();
    ASSERT_EQ(ids.value().size(), 3u);  // "▁", the unknown character, "</s>"
    // Id 1 here would mean that the definition had gone through the correction, which sets unk_id
    // to 1.
    EXPECT_EQ(ids.value()[1], 2u);
}

TEST(LoadTranslator, DownloadedModelGetsTheCorrectedDefinition) {
    // The runtime and the model lie in different directories here, unlike in the test above, and
    // the definition is corrected before use.
    auto loaded = load_translator(fixture::runtime_dir(), fixture::models("zh-en"));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // NFKC replaces the (empty) charsmap; unk_id 1 replaces null.
    EXPECT_EQ(loaded.value().tokenizer.normalize("Ｌｏｎｄｏｎ\ufb01"), "Londonfi");
    auto ids = loaded.value().tokenizer.encode("\u2708", true);
    ASSERT_TRUE(ids.ok()) << ids.error();
    ASSERT_EQ(ids.value().size(), 3u);
    EXPECT_EQ(ids.value()[1], 1u);
    auto english = translate_text(loaded.value(), "明天早上。伦敦很好\u2708");
    ASSERT_TRUE(english.ok()) << english.error();
    // The unknown character at the end of the input leaves nothing behind in the translation.
    EXPECT_EQ(english.value(), "tomorrow morning. London very good");
}

TEST(CorrectedDefinition, NormalizerAndUnkIdAreSetEverythingElseKept) {
    struct Case {
        json input;
        json model;  // expected "model" member
    };
    // The tiny score checks that numbers survive being parsed and written again: the whole model
    // member is compared below, so a rounded score would fail.
    const json vocab = json::array({json::array({"</s>", 0.0}), json::array({"<unk>", 0.0}), json::array({"\u2581a", -1.25e-7})});
    // A model that is missing or null, and a definition that is null as a whole, count as empty
    // objects and come out with unk_id alone. An unk_id that is already there is overwritten, as 2
    // becomes 1 in the second case.
    const Case cases[] = {
        {{{"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}}}, {"model", {{"type", "Unigram"}, {"vocab", vocab}}}},
         {{"type", "Unigram"}, {"vocab", vocab}, {"unk_id", 1}}},
        {{{"normalizer", nullptr}, {"model", {{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab}}}},
         {{"type", "Unigram"}, {"unk_id", 1}, {"vocab", vocab}}},
        {{{"model", {{"unk_id", nullptr}}}}, {{"unk_id", 1}}},
        {{{"model", nullptr}}, {{"unk_id", 1}}},
        {json::object(), {{"unk_id", 1}}},
        {json(nullptr), {{"unk_id", 1}}},
    };
    for (const auto& c : cases) {
        auto corrected = corrected_definition(c.input.dump());
        ASSERT_TRUE(corrected.ok()) << corrected.error();
        const json out = json::parse(corrected.value());
        EXPECT_EQ(out["normalizer"], json({{"type", "NFKC"}})) << c.input;
        EXPECT_EQ(out["model"], c.model) << c.input;
        const json input = c.input.is_object() ? c.input : json::object();
        for (const auto& [key, value] : input.items()) {
            if (key != "normalizer" && key != "model") {
                EXPECT_EQ(out[key], value);
            }
        }
        EXPECT_EQ(corrected.value().find('\n'), std::string::npos);  // compact
    }
}

TEST(CorrectedDefinition, WhatCannotBeCorrectedFails) {
    struct Case {
        std::string bytes;
        const char* error_part;
    };
    // For a wrong shape the error names the JSON type it found, which tells it apart from text
    // that does not parse. Null is not among these cases because the test above accepts it. Two
    // complete values in a row, as in {} {}, are a parse error too.
    const Case cases[] = {
        {"[1, 2]", "top level is array"},
        {"\"text\"", "top level is string"},
        {R"({"model": "Unigram"})", "\"model\" is string"},
        {R"({"model": [1]})", "\"model\" is array"},
        {R"({"model": 3})", "\"model\" is number"},
        {"{\"model\": {}", "parse error"},
        {"{} {}", "parse error"},
        {"", "parse error"},
    };
    for (const auto& c : cases) {
        auto corrected = corrected_definition(c.bytes);
        ASSERT_FALSE(corrected.ok()) << c.bytes;
        EXPECT_NE(corrected.error().find(c.error_part), std::string::npos) << corrected.error();
    }
}

TEST(LoadTranslator, DefinitionsThatCannotBeUsedFailTheLoad) {
    fixture::ScratchDir scratch;
    struct Case {
        std::string tokenizer;
        const char* error_part;
    };
    // The first three cases already fail in the correction; the last two pass it and fail when the
    // tokenizer is built. Both kinds of error have to reach the caller of load_translator().
    const Case cases[] = {
        {"[{\"model\": {}}]", "top level is array"},
        {R"({"model": "Unigram"})", "\"model\" is string"},
        {"{\"model\":", "parse error"},
        // Corrected, but the tokenizer refuses it.
        {R"({"model": {"type": "BPE", "vocab": {}}})", "unsupported model type \"BPE\""},
        {R"({"model": {"type": "Unigram"}})", "no vocab"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // The counter gives each case a fresh directory (case0, case1 and so on), which
        // copy_model() needs.
        const fs::path dir = scratch.copy_model("zh-en", "case" + std::to_string(i++));
        fixture::write(dir / TOKENIZER_FILE, c.tokenizer);
        auto loaded = load_translator(fixture::runtime_dir(), dir);
        ASSERT_FALSE(loaded.ok()) << c.tokenizer;
        EXPECT_NE(loaded.error().find(c.error_part), std::string::npos) << loaded.error();
    }
}

TEST(LoadTranslator, UnreadableTokenizerFilesFailWithTheSystemsText) {
    fixture::ScratchDir scratch;
    const fs::path missing = scratch.copy_model("en-zh", "missing");
    fs::remove(missing / TOKENIZER_FILE);
    auto loaded = load_translator(fixture::runtime_dir(), missing);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find("No such file or directory"), std::string::npos) << loaded.error();

    const fs::path directory = scratch.copy_model("en-zh", "directory");
    fs::remove(directory / TOKENIZER_FILE);
    // On Linux a directory can be opened for reading and it is the read that fails, so the loader
    // has to report errors from reading as well as from opening.
    fs::create_directory(directory / TOKENIZER_FILE);
    loaded = load_translator(fixture::runtime_dir(), directory);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find("Is a directory"), std::string::npos) << loaded.error();

    // Same directory as the runtime: the text must be UTF-8.
    const fs::path same = scratch.copy_model("en-zh", "same");
    // The link puts the library beside the model, so one directory can serve as both arguments and
    // still pass the library check.
    fs::create_symlink(fixture::runtime_dir() / RUNTIME_LIBRARY_FILE, same / RUNTIME_LIBRARY_FILE);
    // The byte 0xff occurs in no valid UTF-8 text.
    fixture::write(same / TOKENIZER_FILE, "{\"model\": \"\xff\"}");
    loaded = load_translator(same, same);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find("UTF-8"), std::string::npos) << loaded.error();
}

TEST(LoadTranslator, MissingOrInvalidModelFilesFailWithOnnxRuntimesText) {
    fixture::ScratchDir scratch;
    // The tokenizer and the encoder are built, then released with the failure.
    const fs::path no_decoder = scratch.copy_model("en-zh", "no-decoder", false);
    auto loaded = load_translator(fixture::runtime_dir(), no_decoder);
    ASSERT_FALSE(loaded.ok());
    // The wording belongs to ONNX Runtime, so the test looks just for the name of the absent file.
    EXPECT_NE(loaded.error().find(DECODER_FILE), std::string::npos) << loaded.error();

    const fs::path invalid = scratch.copy_model("en-zh", "invalid");
    fixture::write(invalid / ENCODER_FILE, "not a model");
    loaded = load_translator(fixture::runtime_dir(), invalid);
    ASSERT_FALSE(loaded.ok());
    EXPECT_FALSE(loaded.error().empty());
    // The exact text is left open; it is enough that there is one and that it does not come from
    // the library check, which runs before the model files are read.
    EXPECT_NE(loaded.error(), "ONNX Runtime is missing");
}

TEST(LoadTranslator, TheFirstLibraryStaysForTheProcess) {
    // With this load a working library is fixed for the process, whether or not an earlier test
    // has loaded one, so the test can also run alone.
    ASSERT_TRUE(load_translator(fixture::runtime_dir(), fixture::models("en-zh")).ok());
    fixture::ScratchDir scratch;
    // Another runtime directory whose file is no library at all: still loads,
    // with the library chosen first, but its file must exist.
    fixture::write(scratch.path() / RUNTIME_LIBRARY_FILE, "not a library");
    auto second = load_translator(scratch.path(), fixture::models("en-zh-quantized"));
    ASSERT_TRUE(second.ok()) << second.error();
    // Translating shows that the second translator really works with the library chosen first, not
    // merely that the load reported success.
    auto result = translate_text(second.value(), "London.");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), "伦敦。");

    // The same call succeeded a moment ago. With the file gone it fails, so the check for the file
    // is made on later loads too.
    fs::remove(scratch.path() / RUNTIME_LIBRARY_FILE);
    auto third = load_translator(scratch.path(), fixture::models("en-zh-quantized"));
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error(), "ONNX Runtime is missing");
}

TEST(LoadTranslator, ConcurrentFirstLoadsShareOneRuntime) {
    // Each thread keeps and uses its own translator; the runtime is set up once.
    constexpr int threads = 4;
    // Sized before the threads start and not resized afterwards: each thread writes its own
    // element, so no lock is needed.
    std::vector<std::string> results(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&results, i] {
            auto translator = load_translator(fixture::runtime_dir(), fixture::models(i % 2 ? "en-zh" : "zh-en"));
            if (!translator) {
                // Failures are stored as text, so the comparison after the join reports them
                // together with the number of the thread.
                results[i] = "load: " + translator.error();
                return;
            }
            auto text = translate_text(translator.value(), i % 2 ? "London." : "\u4f26\u6566\u3002");
            results[i] = text ? text.value() : "translate: " + text.error();
        });
    }
    // Joining comes before the results are read; it is what makes the threads' writes visible
    // here.
    for (auto& w : workers) w.join();
    for (int i = 0; i < threads; ++i) EXPECT_EQ(results[i], i % 2 ? "\u4f26\u6566\u3002" : "London.") << i;
}

namespace {

// The library a process loads first stays for good, so a test of a library
// that must fail runs in a new process started from this test binary, where
// no earlier test has loaded one. `check` returns what went wrong (empty: all
// well); the new process prints it and exits with its verdict.
void in_fresh_process(const std::function<std::string()>& check) {
    // The threadsafe style starts the test binary anew for the child. A plain fork would inherit a
    // library that this process had already loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child leaves through _Exit, which skips static destructors and exit handlers. By then
    // check() has returned, so a ScratchDir inside it is already removed, and stderr is
    // unbuffered, so the message is not lost.
    EXPECT_EXIT(
        {
            const std::string failure = check();
            std::fputs(failure.c_str(), stderr);
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Empty when `text` holds every part; else says which is missing.
std::string lacks(const std::string& text, std::initializer_list<std::string> parts) {
    for (const auto& part : parts)
        if (text.find(part) == std::string::npos) return "\"" + part + "\" not in: " + text + "\n";
    return {};
}

// Returns text in the form in_fresh_process() expects: empty when the load failed with all the
// parts in its error. A load that succeeds is itself a failure here.
std::string failed_load(const fs::path& runtime, std::initializer_list<std::string> parts) {
    auto loaded = load_translator(runtime, fixture::models("en-zh"));
    if (loaded.ok()) return "the load succeeded\n";
    return lacks(loaded.error(), parts);
}

}  // namespace

// Both loads must share one child process, since the first fixes the path that the second reports.
// The results are joined, so a failure of either shows.
TEST(LoadTranslator, UnusableLibrariesNameThePathAndTheCause) {
    in_fresh_process([] {
        fixture::ScratchDir scratch;
        const fs::path garbage = scratch.path() / "garbage";
        fs::create_directories(garbage);
        fixture::write(garbage / RUNTIME_LIBRARY_FILE, "not a library");
        const std::string path = (garbage / RUNTIME_LIBRARY_FILE).string();
        std::string failure = failed_load(garbage, {path, "cannot be loaded"});
        // The path stays fixed by that first load: a good library elsewhere is not taken.
        failure += failed_load(fixture::runtime_dir(), {path});
        return failure;
    });
}

// This fake exports its function under another name, so the library itself opens and the lookup of
// OrtGetApiBase is what fails.
TEST(LoadTranslator, LibraryWithoutTheEntryPoint) {
    in_fresh_process([] {
        return failed_load(fixture::fake_runtime("no-entry"),
                           {"OrtGetApiBase", fixture::fake_runtime("no-entry").string()});
    });
}

// The fake has no API table for any version, so this error shows that the version text is checked
// before the table's absence is reported. It has to state both the version found and the one
// needed.
TEST(LoadTranslator, TooOldLibrary) {
    in_fresh_process([] {
        return failed_load(fixture::fake_runtime("old"), {"1.21.1", "1.22 or later", fixture::fake_runtime("old").string()});
    });
}

// Here the reported version is accepted, and the load fails at the next step, when the library
// returns NULL for the API table.
TEST(LoadTranslator, LibraryWithoutApi22) {
    in_fresh_process([] {
        return failed_load(fixture::fake_runtime("no-api"),
                           {"no C API version 22", fixture::fake_runtime("no-api").string()});
    });
}
