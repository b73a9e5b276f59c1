#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <vector>

#include "support/call_answer.h"
#include "models/catalogue.h"
#include "models/commands.h"
#include "models/verify.h"
#include "scratch_dir.h"
#include "support/fake_app.h"
#include "test_model.h"

namespace fs = std::filesystem;
using namespace sonaline;
using namespace sonaline::models;

namespace {

// A file of `size` bytes that takes no disk space; reading it through would
// take far longer than any test, so a check that finishes has not hashed it.
void make_sparse_file(const fs::path& file, std::uint64_t size) {
    fs::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed ASSERT returns from this helper only; the calling test goes on with the failure
    // recorded.
    ASSERT_GE(fd, 0);
    // Extending the freshly truncated file leaves one hole, which reads as zeros and reports the
    // full length.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

constexpr std::uint64_t HUGE_SIZE = std::uint64_t{1} << 40;  // 1 TiB

}  // namespace

TEST(ModelCatalogue, FilesSizesMirrorsAndLocalNames) {
    EXPECT_EQ(MODEL_FILES[0].path, "tokenizer.json");
    EXPECT_EQ(MODEL_FILES[1].path, "onnx/encoder_model_quantized.onnx");
    EXPECT_EQ(MODEL_FILES[2].path, "onnx/decoder_model_quantized.onnx");
    EXPECT_EQ(local_name(MODEL_FILES[0]), "tokenizer.json");
    EXPECT_EQ(local_name(MODEL_FILES[1]), "encoder_model_quantized.onnx");
    EXPECT_EQ(local_name(MODEL_FILES[2]), "decoder_model_quantized.onnx");
    // Repeated leading "onnx/" parts are all removed, but one further inside the path stays, as
    // the next case shows.
    EXPECT_EQ(local_name(ModelFile{"onnx/onnx/x.onnx", 1, ""}), "x.onnx");
    EXPECT_EQ(local_name(ModelFile{"sub/onnx/x.onnx", 1, ""}), "sub/onnx/x.onnx");
    EXPECT_EQ(MODEL_TOTAL_BYTES, 119'123'183u);

    // Digests are compared case-sensitively, so one upper-case digit in the catalogue would make
    // an intact file fail.
    for (const auto& f : MODEL_FILES) {
        ASSERT_EQ(f.sha256.size(), 64u) << f.path;
        for (char c : f.sha256) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << f.path;
    }
    ASSERT_EQ(MODEL_MIRRORS.size(), 2u);
    EXPECT_TRUE(MODEL_MIRRORS[0].starts_with("https://"));
    EXPECT_TRUE(MODEL_MIRRORS[0].ends_with("/opus-mt-zh-en/resolve/master"));
    EXPECT_TRUE(MODEL_MIRRORS[1].starts_with("https://"));
    EXPECT_TRUE(MODEL_MIRRORS[1].ends_with("/opus-mt-zh-en/resolve/39d480d52a9ea3065a1f117adfe4dbc55de10e6f"));
    EXPECT_EQ(PRODUCTION_SOURCE.curl, "/usr/bin/curl");
}

TEST(ModelVerify, HexEncodeAppendsTwoLowerCaseDigitsPerByte) {
    std::string text = "digest:";
    // 0x00 and 0x0f must keep their leading zero, giving "00" and "0f"; the prefix already in the
    // string shows that the encoder appends instead of replacing.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    hex_encode(bytes, text);
    EXPECT_EQ(text, "digest:000fa0ff5c");
    hex_encode({}, text);
    EXPECT_EQ(text, "digest:000fa0ff5c");
}

TEST(ModelVerify, OneFileBySizeAndDigest) {
    ScratchDir scratch;
    const fs::path file = scratch.path() / "f.bin";
    write_random_file(file, 200'000, 7);  // spans several hash chunks and a partial one
    const std::string digest = openssl_sha256(file);
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));

    EXPECT_TRUE(verify_model_file(file, 200'000, digest));
    // The digest is right in both of these calls, so only the size, one byte too small and then
    // one too large, can cause the refusal.
    EXPECT_FALSE(verify_model_file(file, 199'999, digest));
    EXPECT_FALSE(verify_model_file(file, 200'001, digest));
    EXPECT_FALSE(verify_model_file(file, 200'000, upper)) << "the comparison is case-sensitive";
    // A digest cut to 63 characters must not pass as a matching prefix.
    EXPECT_FALSE(verify_model_file(file, 200'000, digest.substr(0, 63)));
    EXPECT_FALSE(verify_model_file(scratch.path() / "missing.bin", 200'000, digest));
    EXPECT_FALSE(verify_model_file(scratch.path(), 0, digest)) << "a directory is no model file";

    // The length is still 200,000 after the flip, so only the digest can reveal the change.
    flip_byte(file, 123'456);
    EXPECT_FALSE(verify_model_file(file, 200'000, digest)) << "one byte changed";

    // A known vector, independent of the openssl command, and the empty file.
    std::ofstream(scratch.path() / "abc") << "abc";
    EXPECT_TRUE(verify_model_file(scratch.path() / "abc", 3,
                                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    std::ofstream(scratch.path() / "empty").flush();
    EXPECT_TRUE(verify_model_file(scratch.path() / "empty", 0,
                                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(ModelVerify, WrongLengthIsRejectedWithoutHashing) {
    ScratchDir scratch;
    const fs::path file = scratch.path() / "huge.onnx";
    make_sparse_file(file, HUGE_SIZE);
    // Asking on both sides of the real length catches a comparison that tests only for too short
    // or only for too long.
    EXPECT_FALSE(verify_model_file(file, HUGE_SIZE + 1, std::string(64, '0')));
    EXPECT_FALSE(verify_model_file(file, HUGE_SIZE - 1, std::string(64, '0')));
}

// Member order matters: model and dir are initialised from scratch.path(), so scratch must be
// declared first, and it is then destroyed last. Nothing creates dir here, which lets a test start
// with the directory absent.
class ModelDirectoryCheck : public ::testing::Test {
protected:
    ScratchDir scratch;
    TestModel model{scratch.path() / "served"};
    fs::path dir = scratch.path() / "opus-mt-zh-en";
};

TEST_F(ModelDirectoryCheck, CompleteFlatSetPassesAndExtraFilesAreIgnored) {
    model.install_into(dir);
    EXPECT_TRUE(verify_model_files(dir, model.files()));
    std::ofstream(dir / "README.md") << "notes";
    fs::create_directories(dir / "onnx");
    std::ofstream(dir / "onnx" / "model.onnx") << "other";
    EXPECT_TRUE(verify_model_files(dir, model.files()));
}

TEST_F(ModelDirectoryCheck, IncompleteOrMisplacedSetsFail) {
    EXPECT_FALSE(verify_model_files(dir, model.files())) << "no directory at all";

    // The ONNX files in an "onnx" subfolder, as the mirrors lay them out.
    fs::create_directories(dir);
    // The recursive copy keeps the subfolder, so the tokenizer lands where it is expected while
    // the two ONNX files are missing from their flat names.
    fs::copy(model.root(), dir, fs::copy_options::recursive);
    EXPECT_FALSE(verify_model_files(dir, model.files()));
    fs::remove_all(dir);

    model.install_into(dir);
    // The flip keeps the size, and the two files before it are intact, so the check has to reach
    // and hash the last entry to fail.
    flip_byte(dir / "decoder_model_quantized.onnx", 0);
    EXPECT_FALSE(verify_model_files(dir, model.files())) << "the last file corrupt";
}

TEST_F(ModelDirectoryCheck, FirstFailureEndsTheCheck) {
    // Tokenizer good, encoder missing; the decoder has its catalogue size but
    // could never be hashed in time, so an answer means it was not examined.
    std::vector<ModelFile> files = model.files();
    // The entry's size must equal the sparse file's; otherwise the decoder would be refused by
    // length at once, and a quick answer would prove nothing about the order.
    files[2].size = HUGE_SIZE;
    model.install_into(dir);
    fs::remove(dir / "encoder_model_quantized.onnx");
    fs::remove(dir / "decoder_model_quantized.onnx");
    make_sparse_file(dir / "decoder_model_quantized.onnx", HUGE_SIZE);
    EXPECT_FALSE(verify_model_files(dir, files));
}

TEST_F(ModelDirectoryCheck, OnlyARegularFileCanPass) {
    // The tokenizer's entry takes the empty file's size and digest, so that
    // only the kind of file can tell the cases apart.
    std::vector<ModelFile> files = model.files();
    files[0].size = 0;
    files[0].sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool passes;
    };
    const Case cases[] = {
        {"an empty regular file", [](const fs::path& p) { std::ofstream(p).flush(); }, true},
        {"a link to an empty regular file",
         [&](const fs::path& p) {
             std::ofstream(scratch.path() / "empty").flush();
             fs::create_symlink(scratch.path() / "empty", p);
         },
         true},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, false},
        {"a link to a FIFO",
         [&](const fs::path& p) {
             ASSERT_EQ(::mkfifo((scratch.path() / "fifo").c_str(), 0644), 0);
             fs::create_symlink(scratch.path() / "fifo", p);
         },
         false},
        {"a character device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, false},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::remove_all(scratch.path() / "fifo");
        fs::remove_all(scratch.path() / "empty");
        model.install_into(dir);
        const fs::path entry = dir / "tokenizer.json";
        fs::remove(entry);
        c.make(entry);

        auto answer = std::async(std::launch::async, [&] { return verify_model_files(dir, files); });
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the check blocked";
            // A writer lets a blocked open return, so the test can end.
            const int writer = ::open(entry.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_EQ(answer.get(), c.passes);
    }
}

TEST_F(ModelDirectoryCheck, InstalledAnswersTrueFalseOrTheShellsError) {
    async::Runtime runtime;
    fake::FakeApp app;
    app.data = scratch.path() / "data" / APP_IDENTIFIER;
    const fs::path model_dir = app.data.value() / "models" / "opus-mt-zh-en";
    const ModelSource source{model.files(), {}};

    auto ask = [&](const ModelSource* with) {
        CallAnswer call;
        runtime.spawn([&, with, reply = call.responder()]() mutable {
            if (with)
                detail::installed(runtime, app, *with, std::move(reply));
            else
                installed(runtime, app, std::move(reply));
        });
        auto answer = call.wait();
        EXPECT_EQ(call.count(), 1);
        return answer;
    };

    // The data folder does not exist yet, and that counts as a normal answer of false, not as an
    // error.
    auto absent = ask(&source);
    ASSERT_TRUE(absent);
    EXPECT_TRUE(absent->resolved);
    EXPECT_EQ(absent->value, false);

    model.install_into(model_dir);
    auto present = ask(&source);
    ASSERT_TRUE(present);
    EXPECT_TRUE(present->resolved);
    EXPECT_EQ(present->value, true);

    // The real catalogue does not accept the stand-in files.
    auto production = ask(nullptr);
    ASSERT_TRUE(production);
    EXPECT_TRUE(production->resolved);
    EXPECT_EQ(production->value, false);

    // The data path can hold an error instead of a folder; the call must then reject with that
    // message unchanged, not answer false.
    app.data = Error{"The home directory could not be determined"};
    auto unresolved = ask(nullptr);
    ASSERT_TRUE(unresolved);
    EXPECT_FALSE(unresolved->resolved);
    EXPECT_EQ(unresolved->value, "The home directory could not be determined");
}
