// The real whisper.cpp on the fixture models.
#include "whisper_recognizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include <whisper.h>

#include "fixture_models.h"
#include "transcript_text.h"
#include "unicode_text.h"

namespace sonaline {
namespace {

// Throws instead of using ASSERT, which works only in functions returning void; GoogleTest reports
// the exception as a failure of the calling test.
WhisperRecognizer recognizer(const char* fixture) {
    Result<SpeechModel> model = load_whisper(speech_fixture(fixture));
    if (!model) throw std::runtime_error(model.error());
    return WhisperRecognizer(std::move(model).value());
}

std::vector<float> noise(std::size_t n) {
    // A fixed seed, so that each run hears the same noise.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> amplitude(-0.3f, 0.3f);
    std::vector<float> samples(n);
    for (float& s : samples) s = amplitude(random);
    return samples;
}

// For tests that expect a transcript: an error from the recogniser ends the test by exception, so
// it can't be mistaken for some text.
std::string transcribed(WhisperRecognizer& r, std::size_t samples, Language spoken) {
    Result<std::string> text = r.transcribe(noise(samples), spoken);
    if (!text) throw std::runtime_error(text.error());
    return text.value();
}

TEST(WhisperRecognizer, ScriptedModelGivesItsTextTrimmedInBothLanguages) {
    WhisperRecognizer r = recognizer("scripted");
    // Chinese adds the initial prompt; the same state serves job after job.
    for (Language spoken : {Language::en, Language::zh, Language::en}) {
        EXPECT_EQ(transcribed(r, 16000, spoken), "hello world");
    }
}

TEST(WhisperRecognizer, MultiByteTokensComeThroughWhole) {
    WhisperRecognizer r = recognizer("scripted-zh");
    // Each of these six characters takes three bytes in UTF-8, so a token cut or repaired at the
    // wrong place would show up as a replacement character.
    EXPECT_EQ(transcribed(r, 24000, Language::zh), "你好，世界。");
}

TEST(WhisperRecognizer, SegmentAtOrAboveTheNoSpeechLimitIsDropped) {
    // Depends on the patched no-speech probability: unpatched, whisper.cpp
    // reports about 0 on a fresh state and the previous job's value later.
    WhisperRecognizer silent = recognizer("silent");
    // The two fixtures report about 0.9 and 0.7, on either side of the limit of 0.75, so the same
    // limit must drop one text and keep the other.
    WhisperRecognizer doubtful = recognizer("doubtful");
    // Both recognisers keep their state from job to job, and the language changes in between, so a
    // value left over from an earlier job or a different prompt length would show.
    for (Language spoken : {Language::en, Language::zh, Language::en}) {
        SCOPED_TRACE(spoken == Language::zh ? "zh" : "en");
        EXPECT_EQ(transcribed(silent, 8000, spoken), "");
        EXPECT_EQ(transcribed(doubtful, 8000, spoken), "hello world");
    }
}

TEST(WhisperRecognizer, NoSpeechProbabilityIsReadAtTheStartOfTranscript) {
    struct Case {
        const char* fixture;
        float expected;
    };
    for (const Case c : {Case{"silent", 0.9f}, Case{"doubtful", 0.7f}, Case{"scripted", 0.0f}}) {
        WhisperRecognizer r = recognizer(c.fixture);
        whisper_state* state = r.model().state();
        // The first job on a fresh state, then jobs after it, in either language
        // (the Chinese prompt moves <|startoftranscript|> further in).
        for (Language spoken : {Language::en, Language::zh, Language::zh, Language::en}) {
            const std::vector<float> audio(19200, 0.0f);
            // Calls whisper directly on the recogniser's own context and state, because transcribe
            // returns only the text and would hide the probability that this test is about.
            ASSERT_EQ(whisper_full_with_state(r.model().context(), state, transcription_params(spoken), audio.data(),
                                              static_cast<int>(audio.size())),
                      0);
            // Single-segment mode must leave exactly one segment, so index 0 below is valid and
            // speaks for the whole audio.
            ASSERT_EQ(whisper_full_n_segments_from_state(state), 1) << c.fixture;
            EXPECT_NEAR(whisper_full_get_segment_no_speech_prob_from_state(state, 0), c.expected, 0.005f)
                << c.fixture;
        }
    }
}

TEST(WhisperRecognizer, InvalidUtf8FromTheModelIsReplaced) {
    WhisperRecognizer r = recognizer("broken-utf8");
    // A malformed character in the model's output is repaired and the rest of the text kept; it
    // does not turn the job into an error.
    EXPECT_EQ(transcribed(r, 16000, Language::en), "caf\xEF\xBF\xBD ok");
}

TEST(WhisperRecognizer, HandsOverLeadInAndPaddedAudio) {
    // whisper.cpp's spectrogram length counts the samples it was given:
    // 1 + (n + 200 - 400) / 160 frames.
    struct Case {
        std::size_t job, handed_over;
    };
    WhisperRecognizer r = recognizer("scripted");
    // The empty job comes last, after the longest one, so a length left over from the job before
    // would be noticed. It still hands over the lead-in and the padding.
    for (const Case c : {Case{2000, 19200}, Case{112000, 115200}, Case{0, 19200}}) {
        EXPECT_EQ(transcribed(r, c.job, Language::en), "hello world");
        // The division rounds down: 19200 samples give 1 + 19000 / 160 = 119 frames, and 115200
        // give 1 + 115000 / 160 = 719. Measuring inside whisper shows what really reached it, not
        // just what was prepared.
        EXPECT_EQ(whisper_n_len_from_state(r.model().state()), static_cast<int>(1 + (c.handed_over - 200) / 160))
            << c.job;
    }
}

TEST(WhisperRecognizer, RandomWeightsStillGiveValidUtf8) {
    WhisperRecognizer r = recognizer("random");
    Result<std::string> text = r.transcribe(noise(32000), Language::en);
    ASSERT_TRUE(text.ok()) << text.error();
    // What random weights will say isn't known, so only its form is checked: valid_utf8 leaves
    // well-formed text as it is, so equality means there was nothing to repair.
    EXPECT_EQ(valid_utf8(text.value()), text.value());
}

TEST(TranscriptionParams, GreedyDecodingWithTheJobSettings) {
    for (Language spoken : {Language::en, Language::zh}) {
        const whisper_full_params p = transcription_params(spoken);
        EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
        EXPECT_EQ(p.greedy.best_of, 1);
        EXPECT_EQ(p.n_threads, 4);
        // Joined into one check because they belong together: each job stands alone, without text
        // carried over from the last one, and comes back as one segment without timestamps.
        EXPECT_TRUE(p.no_context && p.no_timestamps && p.single_segment);
        EXPECT_FALSE(p.print_special || p.print_progress || p.print_realtime || p.print_timestamps);
        // With no increment whisper doesn't try again at higher temperatures, so each job is
        // decoded in one pass at temperature 0.
        EXPECT_EQ(p.temperature_inc, 0.0f);
        // Kept defaults that the transcription relies on.
        EXPECT_FALSE(p.translate || p.detect_language || p.token_timestamps || p.vad);
        EXPECT_TRUE(p.suppress_blank);
        EXPECT_EQ(p.temperature, 0.0f);
        EXPECT_FLOAT_EQ(p.no_speech_thold, 0.6f);
        EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
        EXPECT_FLOAT_EQ(p.entropy_thold, 2.4f);
    }
    EXPECT_STREQ(transcription_params(Language::en).language, "en");
    // English has no prompt at all, which is a null pointer and not an empty string.
    EXPECT_EQ(transcription_params(Language::en).initial_prompt, nullptr);
    EXPECT_STREQ(transcription_params(Language::zh).language, "zh");
    EXPECT_STREQ(transcription_params(Language::zh).initial_prompt, "以下是简体中文的普通话转写。");
    // Fourteen characters of three bytes each, counted in bytes as strlen does.
    EXPECT_EQ(std::strlen(ZH_INITIAL_PROMPT), 42u);
}

// Goes through the SpeechRecognizer interface, as a caller does that knows nothing of whisper.
TEST(LoadSpeechRecognizer, GivesTheRecognizerOrTheLoadError) {
    Result<std::unique_ptr<SpeechRecognizer>> loaded = load_speech_recognizer(speech_fixture("scripted"));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    Result<std::string> text = loaded.value()->transcribe(noise(4000), Language::zh);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text.value(), "hello world");

    // No such fixture directory is expected; the loader's message must come through word for word,
    // without anything added on the way.
    Result<std::unique_ptr<SpeechRecognizer>> missing = load_speech_recognizer(speech_fixture("none"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "The speech model could not be loaded from " + (speech_fixture("none") / SPEECH_MODEL_FILE).string());
}

}  // namespace
}  // namespace sonaline
