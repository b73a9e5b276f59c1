#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "download_fixture.h"
#include "models/child_process.h"
#include "models/verify.h"
#include "support/recording_channel.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace sonaline;
using namespace sonaline::models;
using nlohmann::json;

namespace {

// Sizes in catalogue order, files 0, 1 and 2. The running totals T, T + E and T + E + D are
// therefore the progress values at which each file is finished.
constexpr std::uint64_t T = TestModel::TOKENIZER_SIZE;
constexpr std::uint64_t E = TestModel::ENCODER_SIZE;
constexpr std::uint64_t D = TestModel::DECODER_SIZE;

// A body sent in chunks over about `ms` milliseconds.
json slowly(int ms, const char* mode = "serve") { return {{"mode", mode}, {"chunks", 8}, {"delay_ms", ms / 7}}; }

// A body whose first `bytes` are sent at once and the rest only once the
// test has changed this rule: the download stays at that point until then.
json held(std::uint64_t bytes, const char* mode = "serve") { return {{"mode", mode}, {"hold", bytes}}; }

// Whether a progress message strictly between `low` and `high` has come.
bool shown_between(const ProgressChannel& channel, std::uint64_t low, std::uint64_t high) {
    const auto values = channel.values();
    return std::any_of(values.begin(), values.end(), [&](auto v) { return v > low && v < high; });
}

// A file that cannot be opened reads as an empty string, so comparing with a marker's text also
// fails when the marker is missing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Both names share the model directory's parent and end in this process's id, so the expected text
// has to be built from getpid() at run time.
TEST(ModelDownloadNames, StagingAndSetAsideSitBesideTheModelDirectory) {
    const fs::path dir = "/d/com.auralyne.desktop/models/opus-mt-zh-en";
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(staging_dir(dir), "/d/com.auralyne.desktop/models/opus-mt-zh-en.part-" + pid);
    EXPECT_EQ(set_aside_dir(dir), "/d/com.auralyne.desktop/models/opus-mt-zh-en.invalid-" + pid);
}

// The whole list is compared, so order counts: curl honours -q only as the first argument, and
// each value must follow its option.
TEST(ModelDownloadNames, CurlGetsTheFixedArgumentList) {
    // File 1 is the encoder: its catalogue size becomes the --max-filesize value, and its path is
    // appended to the mirror's base URL.
    const auto args = detail::curl_arguments(MODEL_FILES[1], "/s/opus-mt-zh-en.part-9/encoder_model_quantized.onnx",
                                             MODEL_MIRRORS[0]);
    const std::vector<std::string> expected = {
        "-q", "-fsSL", "--proto", "=https", "--connect-timeout", "12", "--max-time", "300", "--max-filesize",
        "52899742", "-o", "/s/opus-mt-zh-en.part-9/encoder_model_quantized.onnx",
        "https://www.modelscope.cn/models/Xenova/opus-mt-zh-en/resolve/master/onnx/encoder_model_quantized.onnx"};
    EXPECT_EQ(args, expected);
}

TEST_F(ModelDownload, FreshDownloadInstallsTheFlatSetWithProgress) {
    // The tokenizer and the encoder stay half sent until the progress has
    // shown each of them partly written, however slowly the polls come.
    mirror.set_rules({{served_path("primary", 0), held(T / 2)}, {served_path("primary", 1), held(E / 2)}});
    auto channel = std::make_shared<ProgressChannel>();
    const auto began = std::chrono::steady_clock::now();
    auto call = start_download(channel);
    EXPECT_TRUE(eventually([&] { return shown_between(*channel, 0, T); })) << "a partly written tokenizer";
    mirror.set_rules({{served_path("primary", 1), held(E / 2)}});
    EXPECT_TRUE(eventually([&] { return shown_between(*channel, T, T + E); })) << "a partly written encoder";
    mirror.set_rules(json::object());
    auto answer = call.wait();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->resolved) << answer->value;
    EXPECT_EQ(answer->value, nullptr);
    EXPECT_EQ(call.count(), 1);

    EXPECT_TRUE(verify_model_files(model_dir, model.files()));
    EXPECT_TRUE(fs::exists(model_dir / "encoder_model_quantized.onnx"));
    EXPECT_FALSE(fs::exists(model_dir / "onnx"));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(DOWNLOADING.load());
    EXPECT_EQ(mirror.requests(), (std::vector<std::string>{served_path("primary", 0), served_path("primary", 1),
                                                           served_path("primary", 2)}));

    const auto values = channel->values();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), T + E + D);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << "one mirror: progress only grows";
    for (std::uint64_t finished : {T, T + E, T + E + D})
        EXPECT_NE(std::find(values.begin(), values.end(), finished), values.end()) << finished;
    // The polls came no faster than every 150 ms: a busy machine only makes them rarer.
    const auto polls = std::chrono::duration_cast<std::chrono::milliseconds>(took) / PROGRESS_INTERVAL + 1;
    EXPECT_LE(values.size(), static_cast<std::size_t>(polls) + 3 + 3)
        << "at most one message per poll (plus a first one per file) and one per finished file";
}

TEST_F(ModelDownload, AlreadyInstalledFetchesNothing) {
    model.install_into(model_dir);
    // The inner step is called first, on the test's own thread, without the flags or the runtime;
    // the full command then has to reach the same result.
    ProgressChannel direct;
    EXPECT_TRUE(detail::download_and_install(source(), model_dir, direct).ok());
    EXPECT_FALSE(fs::exists(staging)) << "no staging directory is made";

    auto channel = std::make_shared<ProgressChannel>();
    auto answer = start_download(channel).wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->resolved);
    // The same null as after a real download, so the page cannot tell the two apart.
    EXPECT_EQ(answer->value, nullptr);
    EXPECT_TRUE(direct.messages().empty());
    EXPECT_TRUE(channel->messages().empty());
    // The log covers both calls above, since it is not cleared between them.
    EXPECT_TRUE(mirror.requests().empty());
}

TEST_F(ModelDownload, ASecondDownloadIsRejectedWhileTheFirstGoesOn) {
    // The first download stays in its first file until the test lets it go on.
    mirror.set_rules({{served_path("primary", 0), held(T / 2)}});
    auto first_channel = std::make_shared<ProgressChannel>();
    auto first = start_download(first_channel);
    ASSERT_TRUE(eventually([&] { return !first_channel->messages().empty(); }));

    auto second_channel = std::make_shared<ProgressChannel>();
    auto second = start_download(second_channel).wait();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->resolved);
    EXPECT_EQ(second->value, "Download in progress");
    EXPECT_EQ(first.count(), 0) << "the first is still running";
    EXPECT_TRUE(second_channel->messages().empty());

    // The installed query is answered meanwhile, beside the running download.
    CallAnswer query;
    runtime.spawn([this, reply = query.responder()]() mutable {
        detail::installed(runtime, app, source(), std::move(reply));
    });
    auto not_yet = query.wait();
    ASSERT_TRUE(not_yet);
    EXPECT_EQ(not_yet->value, false);
    EXPECT_EQ(first.count(), 0);

    mirror.set_rules(json::object());
    auto done = first.wait();
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->resolved) << done->value;
    EXPECT_EQ(first_channel->values().back(), T + E + D);
    EXPECT_TRUE(verify_model_files(model_dir, model.files()));
    EXPECT_EQ(mirror.requests().size(), 3u);

    // The claim was given back: the next download runs (and finds the model).
    auto third = start_download(std::make_shared<ProgressChannel>()).wait();
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->resolved);
}

TEST_F(ModelDownload, CancelDuringTheSecondFileKillsCurlAndLeavesTheModelDirectory) {
    // An old, corrupt install that must come through untouched.
    model.install_into(model_dir);
    flip_byte(model_dir / "encoder_model_quantized.onnx", 10);
    std::ofstream(model_dir / "marker") << "old";
    const std::string old_encoder = read_file(model_dir / "encoder_model_quantized.onnx");

    mirror.set_rules({{served_path("primary", 1), {{"mode", "stall"}, {"after", 5000}}}});
    auto channel = std::make_shared<ProgressChannel>();
    auto call = start_download(channel);
    ASSERT_TRUE(eventually([&] { return requested(served_path("primary", 1)) && !curl_children().empty(); }));
    EXPECT_EQ(call.count(), 0);

    cancel_download();
    auto answer = call.wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->resolved);
    EXPECT_EQ(answer->value, "Cancelled");
    EXPECT_TRUE(curl_children().empty()) << "the child was killed and reaped";
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(set_aside_dir(model_dir)));
    EXPECT_EQ(read_file(model_dir / "marker"), "old");
    EXPECT_EQ(read_file(model_dir / "encoder_model_quantized.onnx"), old_encoder);
    EXPECT_FALSE(requested(served_path("fallback", 1))) << "a cancel is no failure: no fallback";
    EXPECT_FALSE(requested(served_path("primary", 2)));
    EXPECT_FALSE(DOWNLOADING.load());
    EXPECT_TRUE(CANCEL_DOWNLOAD.load()) << "only the next download clears the request";
}

TEST_F(ModelDownload, ACancelRequestedBeforeTheDownloadIsCleared) {
    // The flag is already set when the download starts. If starting did not clear it, the answer
    // would be "Cancelled".
    cancel_download();
    auto answer = start_download(std::make_shared<ProgressChannel>()).wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->resolved) << answer->value;
    EXPECT_TRUE(verify_model_files(model_dir, model.files()));
}

TEST_F(ModelDownload, EachKindOfPrimaryFailureFallsBackToTheSecondMirror) {
    struct Case {
        const char* what;
        json rules;
        std::string primary_url;  // empty: the local primary; else one never reached
    };
    const Case cases[] = {
        {"HTTP 404", {{"/primary/*", {{"mode", "status"}, {"status", 404}}}}, ""},
        {"HTTP 500", {{"/primary/*", {{"mode", "status"}, {"status", 500}}}}, ""},
        {"right length, wrong digest", {{"/primary/*", {{"mode", "wrong"}}}}, ""},
        {"larger than the catalogue size", {{"/primary/*", {{"mode", "oversize"}}}}, ""},
        {"plain HTTP base URL", json::object(), "http" + mirror.url("primary").substr(5)},
        {"nothing listening", json::object(), "https://127.0.0.1:1/primary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The round before left a valid install, which would end this one without a single
        // request.
        fs::remove_all(model_dir);
        mirror.clear_requests();
        mirror.set_rules(c.rules);
        const bool primary_reached = c.primary_url.empty();
        // The views below point into this string and into mirror_urls, so both have to live until
        // the answer has come.
        const std::string primary = primary_reached ? mirror_urls[0] : c.primary_url;
        const std::vector<std::string_view> views = {primary, mirror_urls[1]};
        ModelSource with = source();
        with.mirrors = views;
        auto answer = start_download(std::make_shared<ProgressChannel>(), with).wait();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->resolved) << answer->value;
        EXPECT_TRUE(verify_model_files(model_dir, model.files()));
        std::vector<std::string> expected;
        // A failing primary is asked again for each file: the log then reads primary 0, fallback
        // 0, primary 1, fallback 1, primary 2, fallback 2. With an unreachable primary only the
        // three fallback entries remain.
        for (std::size_t i = 0; i < 3; ++i) {
            if (primary_reached) expected.push_back(served_path("primary", i));
            expected.push_back(served_path("fallback", i));
        }
        EXPECT_EQ(mirror.requests(), expected);
    }
}

TEST_F(ModelDownload, ProgressRestartsForAFileFetchedAgainFromTheFallback) {
    // The primary sends the encoder slowly and with one byte wrong.
    // The primary's encoder, one byte wrong, stays half sent until the progress
    // has shown it; the fallback's stays at a quarter until the progress has
    // gone back below that.
    const json primary_held = held(E / 2, "wrong");
    const json fallback_held = held(E / 4);
    mirror.set_rules({{served_path("primary", 1), primary_held}, {served_path("fallback", 1), fallback_held}});
    auto channel = std::make_shared<ProgressChannel>();
    auto call = start_download(channel);
    EXPECT_TRUE(eventually([&] { return shown_between(*channel, T + E / 4, T + E); })) << "the primary's encoder";
    mirror.set_rules({{served_path("fallback", 1), fallback_held}});
    EXPECT_TRUE(eventually([&] {
        const auto values = channel->values();
        return !std::is_sorted(values.begin(), values.end());
    })) << "the fallback's encoder from the start";
    mirror.set_rules(json::object());
    auto answer = call.wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->resolved) << answer->value;
    EXPECT_TRUE(verify_model_files(model_dir, model.files()));

    const auto values = channel->values();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), T + E + D);
    const auto tokenizer_done = std::find(values.begin(), values.end(), T);
    ASSERT_NE(tokenizer_done, values.end());
    EXPECT_TRUE(std::all_of(tokenizer_done, values.end(), [](auto v) { return v >= T; }))
        << "a restart goes back to the bytes finished so far, not below";
    EXPECT_FALSE(std::is_sorted(values.begin(), values.end())) << "the second attempt starts again from zero";
    EXPECT_EQ(mirror.requests(), (std::vector<std::string>{served_path("primary", 0), served_path("primary", 1),
                                                           served_path("fallback", 1), served_path("primary", 2)}));
}

TEST_F(ModelDownload, AFileFailingOnBothMirrorsEndsTheDownloadWithItsPath) {
    struct Case {
        std::size_t file;
        const char* text;
    };
    // The message names the catalogue path with its onnx/ part, not the flat name used in the
    // model directory.
    const Case cases[] = {
        {0, "Could not download or verify tokenizer.json"},
        {1, "Could not download or verify onnx/encoder_model_quantized.onnx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        mirror.clear_requests();
        mirror.set_rules({{served_path("primary", c.file), {{"mode", "status"}, {"status", 500}}},
                          {served_path("fallback", c.file), {{"mode", "status"}, {"status", 404}}}});
        auto answer = start_download(std::make_shared<ProgressChannel>()).wait();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->resolved);
        EXPECT_EQ(answer->value, c.text);
        std::vector<std::string> expected;
        // Files before the failing one come from the primary alone. For file 1 the list is primary
        // 0, primary 1, fallback 1.
        for (std::size_t i = 0; i < c.file; ++i) expected.push_back(served_path("primary", i));
        expected.push_back(served_path("primary", c.file));
        expected.push_back(served_path("fallback", c.file));
        EXPECT_EQ(mirror.requests(), expected) << "nothing after the failing file is requested";
        EXPECT_FALSE(fs::exists(staging));
        // In the second case the tokenizer had already been fetched, yet a partial set is never
        // installed.
        EXPECT_FALSE(fs::exists(model_dir));
        EXPECT_FALSE(DOWNLOADING.load());
    }
}

TEST_F(ModelDownload, ACorruptInstallIsSetAsideAndReplaced) {
    model.install_into(model_dir);
    // The length stays the same, so only the digest can reveal the damage.
    flip_byte(model_dir / "encoder_model_quantized.onnx", E / 2);
    std::ofstream(model_dir / "marker") << "old";

    auto answer = start_download(std::make_shared<ProgressChannel>()).wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->resolved) << answer->value;
    EXPECT_TRUE(verify_model_files(model_dir, model.files()));
    EXPECT_FALSE(fs::exists(model_dir / "marker"));
    const fs::path aside = set_aside_dir(model_dir);
    // The old directory is kept whole, including files that the catalogue does not know.
    EXPECT_EQ(read_file(aside / "marker"), "old");
    // The damaged encoder is kept as it was, not repaired in the copy.
    EXPECT_FALSE(verify_model_file(aside / "encoder_model_quantized.onnx", E, model.files()[1].sha256));
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(ModelDownload, AValidInstallThatAppearedMeanwhileIsKept) {
    mirror.set_rules({{served_path("primary", 2), held(D / 2)}});
    auto call = start_download(std::make_shared<ProgressChannel>());
    ASSERT_TRUE(eventually([&] { return requested(served_path("primary", 2)); }));
    // Another process finishes first, while the last file is still on its way.
    model.install_into(model_dir);
    std::ofstream(model_dir / "marker") << "theirs";
    mirror.set_rules(json::object());

    auto answer = call.wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->resolved) << answer->value;
    EXPECT_EQ(read_file(model_dir / "marker"), "theirs");
    EXPECT_FALSE(fs::exists(set_aside_dir(model_dir)));
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(ModelDownload, HardErrorsEndTheDownloadAtOnce) {
    // curl cannot be started: the fallback is not tried.
    ModelSource no_curl = source();
    // Failing to start curl is an error of this machine, not of a mirror, so another mirror could
    // not help.
    no_curl.curl = "/nonexistent/curl";
    auto answer = start_download(std::make_shared<ProgressChannel>(), no_curl).wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->resolved);
    // The system's own text for error 2, unlike the "Could not download or verify" answer given
    // when both mirrors fail.
    EXPECT_EQ(answer->value, "No such file or directory (os error 2)");
    EXPECT_TRUE(mirror.requests().empty());
    EXPECT_FALSE(fs::exists(staging));

    // The staging directory cannot be made: a file stands where its parent goes.
    fs::remove_all(data_dir);
    fs::create_directories(data_dir);
    // With a regular file named models, no directory can be created below it. The data directory
    // was emptied above because the first half may have left a real models directory.
    std::ofstream(data_dir / "models") << "in the way";
    answer = start_download(std::make_shared<ProgressChannel>()).wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->resolved);
    EXPECT_EQ(answer->value, "Not a directory (os error 20)");
    EXPECT_FALSE(DOWNLOADING.load());
}

TEST_F(ModelDownload, AnUnresolvableDataDirectoryRejectsWithTheShellsText) {
    app.data = Error{"The home directory could not be determined"};
    // Setting the flag first makes a change visible: a download that got as far as claiming its
    // turn would clear it.
    cancel_download();
    auto answer = start_download(std::make_shared<ProgressChannel>()).wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->resolved);
    EXPECT_EQ(answer->value, "The home directory could not be determined");
    EXPECT_FALSE(DOWNLOADING.load());
    EXPECT_TRUE(CANCEL_DOWNLOAD.load()) << "the flags stay as they were";
    EXPECT_TRUE(mirror.requests().empty());
}

TEST_F(ModelDownload, ProgressIsABareNumberAndAFailedSendIsIgnored) {
    fake::RecordingChannel refusing(false);
    // The largest 64-bit unsigned value, so a signed or floating-point conversion on the way to
    // text would show.
    send_progress(refusing, 18'446'744'073'709'551'615u);
    send_progress(refusing, 0);
    EXPECT_EQ(refusing.messages(), (std::vector<std::string>{"18446744073709551615", "0"}));

    // A page that takes no messages does not stop the download.
    auto refused = std::make_shared<fake::RecordingChannel>(false);
    auto answer = start_download(refused).wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->resolved) << answer->value;
    // Messages go on after the first refusal, up to the final total.
    ASSERT_FALSE(refused->messages().empty());
    EXPECT_EQ(refused->messages().back(), std::to_string(T + E + D));
}

TEST_F(ModelDownload, ABlockingTaskThatEndsAbnormallyRejectsWithTheRuntimesText) {
    class ThrowingChannel : public OutputChannel {
    public:
        // The exception leaves from inside the download's own work, at its first progress message.
        bool send(std::string_view) override { throw std::runtime_error("the page is gone"); }
    };
    // A slow body means that curl is still running when a poll reports progress, so the checks
    // below also cover cleaning up a live child.
    mirror.set_rules({{"/primary/*", slowly(700)}});
    auto answer = start_download(std::make_shared<ThrowingChannel>()).wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->resolved);
    // The exception's own text follows a fixed prefix.
    EXPECT_EQ(answer->value, "The background task failed: the page is gone");
    EXPECT_FALSE(DOWNLOADING.load()) << "the claim is given back whatever the outcome";
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(curl_children().empty());
    EXPECT_FALSE(fs::exists(model_dir));
}

TEST_F(ModelDownload, ABodyWithoutLengthPastItsSizeIsCutOffAndTheFallbackServes) {
    // curl's size limit cannot stop these two: only the staged file's length can.
    for (const char* framing : {"chunked", "close"}) {
        // Neither a chunked body nor one ended by closing the connection announces its length
        // beforehand.
        SCOPED_TRACE(framing);
        fs::remove_all(model_dir);
        mirror.clear_requests();
        mirror.set_rules({{served_path("primary", 0), {{"mode", "endless"}, {"framing", framing}}}});
        auto channel = std::make_shared<ProgressChannel>();
        // Far below curl's own 300 s limit, which would otherwise end the attempt.
        auto answer = start_download(channel).wait(60s);
        ASSERT_TRUE(answer) << "the endless body was not cut off";
        EXPECT_TRUE(answer->resolved) << answer->value;
        EXPECT_TRUE(verify_model_files(model_dir, model.files()));
        // Only the tokenizer moves to the fallback; the other two files are asked from the primary
        // as usual.
        EXPECT_EQ(mirror.requests(), (std::vector<std::string>{served_path("primary", 0), served_path("fallback", 0),
                                                               served_path("primary", 1), served_path("primary", 2)}));
        // The staged file may grow past its catalogue size before it is cut off, but that excess
        // must not show in the progress.
        for (auto v : channel->values()) EXPECT_LE(v, T + E + D);
        EXPECT_TRUE(curl_children().empty());
    }
}

TEST_F(ModelDownload, BodiesWithoutLengthThatFitAreAccepted) {
    for (const char* framing : {"chunked", "close"}) {
        SCOPED_TRACE(framing);
        fs::remove_all(model_dir);
        mirror.clear_requests();
        // 300 / 7 is 42 in whole numbers, so seven pauses of 42 ms make about 294 ms per file.
        json rule = slowly(300);
        rule["framing"] = framing;
        mirror.set_rules({{"/primary/*", rule}});
        auto answer = start_download(std::make_shared<ProgressChannel>()).wait();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->resolved) << answer->value;
        EXPECT_TRUE(verify_model_files(model_dir, model.files()));
        EXPECT_EQ(mirror.requests().size(), 3u) << "no fallback needed";
    }
}

TEST_F(ModelDownload, RepairsInARowEachKeepTheirSetAsideCopy) {
    // Without a number this is the first name a repair would try, and it is taken before the first
    // round begins.
    const fs::path first_aside = set_aside_dir(model_dir);
    // A copy left at the pid's name by an earlier process with the same pid.
    fs::create_directories(first_aside);
    std::ofstream(first_aside / "marker") << "earlier";

    // The first round finds the plain name taken and uses number 1; the second finds that taken
    // too and uses number 2. No earlier copy is overwritten.
    for (const char* marker : {"first", "second"}) {
        SCOPED_TRACE(marker);
        model.install_into(model_dir);
        flip_byte(model_dir / "decoder_model_quantized.onnx", 3);
        std::ofstream(model_dir / "marker") << marker;
        auto answer = start_download(std::make_shared<ProgressChannel>()).wait();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->resolved) << answer->value;
        EXPECT_TRUE(verify_model_files(model_dir, model.files()));
        EXPECT_FALSE(fs::exists(model_dir / "marker"));
    }
    EXPECT_EQ(read_file(first_aside / "marker"), "earlier");
    EXPECT_EQ(read_file(set_aside_dir(model_dir, 1) / "marker"), "first");
    EXPECT_EQ(read_file(set_aside_dir(model_dir, 2) / "marker"), "second");
    EXPECT_EQ(set_aside_dir(model_dir, 2).filename().string(),
              "opus-mt-zh-en.invalid-" + std::to_string(::getpid()) + "-2");
}

TEST_F(ModelDownload, WhateverStandsAtTheStagingNameIsReplacedNotFollowed) {
    const fs::path elsewhere = scratch.path() / "elsewhere";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // The links test that the name itself is replaced: following the first would write into
    // elsewhere, and the second points at nothing.
    const Case cases[] = {
        {"a link to another directory", [&] { fs::create_directory_symlink(elsewhere, staging); }},
        {"a dangling link", [&] { fs::create_symlink(scratch.path() / "nowhere", staging); }},
        {"a regular file", [&] { std::ofstream(staging) << "stale"; }},
        {"a stale directory",
         [&] {
             fs::create_directories(staging);
             std::ofstream(staging / "junk") << "stale";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(model_dir);
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        // On the first round nothing has created the models directory yet, and a link or file
        // cannot be made without its parent.
        fs::create_directories(staging.parent_path());
        c.make();
        auto answer = start_download(std::make_shared<ProgressChannel>()).wait();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->resolved) << answer->value;
        // symlink_status does not follow links, so a link to a good directory would not pass as
        // one.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(model_dir))) << "a real directory, not a link";
        EXPECT_TRUE(verify_model_files(model_dir, model.files()));
        // Stale content must not be carried into the install along with the new files.
        EXPECT_FALSE(fs::exists(model_dir / "junk"));
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was written through the link";
        // A plain exists() follows links and would report a dangling one as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    }
}

// A progress channel that asks for a cancel when it sees one chosen value,
// the way the page's cancel can land between two of the download's steps.
class CancellingChannel : public ProgressChannel {
public:
    // The value has to be one that is certain to be sent, such as a running total at the end of a
    // file; a partial count may never appear. The second argument may be empty.
    CancellingChannel(std::uint64_t at, std::function<void()> also) : at_(at), also_(std::move(also)) {}
    bool send(std::string_view json) override {
        ProgressChannel::send(json);
        // The cancel is requested before send returns, so the flag is already set when the
        // download takes its next step.
        if (json == std::to_string(at_)) {
            cancel_download();
            // The tests that pass nullptr get an empty function here, and calling that would throw
            // into the download.
            if (also_) also_();
        }
        return true;
    }

private:
    std::uint64_t at_;
    std::function<void()> also_;
};

TEST_F(ModelDownload, CancelBetweenTwoFilesStartsNoFurtherChild) {
    // curl is reached through a link the channel removes with the cancel: a
    // child started after it would fail to start instead of being cancelled.
    const fs::path curl_link = scratch.path() / "curl";
    fs::create_symlink(CURL_PROGRAM, curl_link);
    // A named string keeps the path's text alive until the answer has come.
    const std::string curl_path = curl_link.string();
    ModelSource with = source();
    with.curl = curl_path;
    // T marks the end of the first file. The error_code form of remove does not throw on a failed
    // removal, which would otherwise end the task with the runtime's text.
    auto channel = std::make_shared<CancellingChannel>(T, [&] {
        std::error_code ec;
        fs::remove(curl_link, ec);
    });
    auto answer = start_download(channel, with).wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->resolved);
    // Starting another child after the link is gone would give "No such file or directory (os
    // error 2)" instead.
    EXPECT_EQ(answer->value, "Cancelled");
    EXPECT_EQ(mirror.requests(), (std::vector<std::string>{served_path("primary", 0)}));
    EXPECT_FALSE(fs::exists(model_dir));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(DOWNLOADING.load());
}

TEST_F(ModelDownload, CancelAfterTheLastFileInstallsNothing) {
    // The final total is sent when all three files are staged but not yet installed, the last
    // point at which a cancel can still count.
    auto channel = std::make_shared<CancellingChannel>(T + E + D, nullptr);
    auto answer = start_download(channel).wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->resolved);
    EXPECT_EQ(answer->value, "Cancelled");
    EXPECT_EQ(mirror.requests().size(), 3u) << "every file was fetched";
    EXPECT_FALSE(fs::exists(model_dir));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(DOWNLOADING.load());

    // Over an invalid install, the cancel leaves it where it is.
    model.install_into(model_dir);
    // Without the flipped byte the install would be valid and the final total would never be sent.
    flip_byte(model_dir / "tokenizer.json", 1);
    std::ofstream(model_dir / "marker") << "old";
    answer = start_download(std::make_shared<CancellingChannel>(T + E + D, nullptr)).wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, "Cancelled");
    // The staged set was complete, yet the cancel wins over the repair.
    EXPECT_EQ(read_file(model_dir / "marker"), "old");
    EXPECT_FALSE(fs::exists(set_aside_dir(model_dir)));
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(ModelDownload, AFifoInTheModelDirectoryIsReplacedLikeAnyInvalidFile) {
    model.install_into(model_dir);
    // The FIFO takes the encoder's name. Opening a FIFO for reading normally blocks until a writer
    // appears, so a check that simply opens the file would hang.
    fs::remove(model_dir / "encoder_model_quantized.onnx");
    ASSERT_EQ(::mkfifo((model_dir / "encoder_model_quantized.onnx").c_str(), 0644), 0);
    auto answer = start_download(std::make_shared<ProgressChannel>()).wait(60s);
    // The assertion has to wait until after this block: leaving the test with a blocked task would
    // hang the runtime, which drains its tasks when it is destroyed.
    if (!answer) {
        // A writer lets a blocked open return, so the test can end.
        const int writer = ::open((model_dir / "encoder_model_quantized.onnx").c_str(), O_WRONLY | O_NONBLOCK);
        // With O_NONBLOCK the open fails at once when nobody is reading, so this step cannot block
        // either.
        if (writer >= 0) ::close(writer);
    }
    ASSERT_TRUE(answer) << "the download hung on the FIFO";
    EXPECT_TRUE(answer->resolved) << answer->value;
    EXPECT_TRUE(verify_model_files(model_dir, model.files()));
    // The FIFO is set aside as a FIFO, so the directory was moved without reading its contents.
    EXPECT_TRUE(fs::is_fifo(set_aside_dir(model_dir) / "encoder_model_quantized.onnx"));
    EXPECT_FALSE(DOWNLOADING.load());
}

namespace {

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) _exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

}  // namespace

TEST_F(ModelDownload, StagingLeftByAnEndedProcessGoesAtTheNextDownloadAndNoOtherEntry) {
    // A process that is still running, standing for another download under way.
    auto running = ChildProcess::start("/bin/sleep", {"600"});
    ASSERT_TRUE(running) << running.error();
    const fs::path parent = model_dir.parent_path();
    const std::string base = model_dir.filename().string();
    const std::string dead = std::to_string(ended_pid());
    const fs::path stale = parent / (base + ".part-" + dead);
    const std::vector<fs::path> kept = {
        parent / (base + ".part-" + std::to_string(running.value().pid())),
        parent / (base + ".invalid-" + dead),
        parent / ("other.part-" + dead),
        parent / (base + ".part-" + dead + "x"),
        parent / (base + ".part-0" + dead),
        parent / (base + ".part-"),
    };
    struct Case {
        const char* what;
        bool installed;
    };
    for (const Case c : {Case{"a fresh download", false}, Case{"the model already installed", true}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data_dir);
        if (c.installed) model.install_into(model_dir);
        for (const auto& dir : kept) std::ofstream(made(dir) / "partial") << "x";
        std::ofstream(made(stale) / "tokenizer.json") << "half";
        auto answer = start_download(std::make_shared<ProgressChannel>()).wait();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->resolved) << answer->value;
        EXPECT_FALSE(fs::exists(stale));
        for (const auto& dir : kept) EXPECT_TRUE(fs::exists(dir / "partial")) << dir;
        EXPECT_TRUE(verify_model_files(model_dir, model.files()));
    }
}
