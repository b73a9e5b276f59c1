// The real transcription worker, fed through the segmenter with synthetic
// audio, with a scripted recogniser and translator behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "session.h"
#include "support/pipeline_fixture.h"
#include "worker.h"

using namespace sonaline;
using Texts = std::vector<std::string>;

namespace {

// Sample value that counts as speech, against 0.0f for silence.
constexpr float SPEECH = 0.1f;

// Speech followed by the silence that ends it: one final job.
std::vector<float> utterance(std::size_t speech_frames) { return frames(speech_frames, SPEECH) + frames(25, 0.0f); }

// Builds the exact JSON of one row. A null translation pointer becomes a bare null, and text is
// inserted unescaped, so callers must pass none that needs escaping. In these tests rev is the
// number of samples in the job and the scripted recogniser puts the same number in its text: 10
// frames of speech plus 25 of silence are 35 frames of 320 samples, hence "heard 11200".
std::string row_event(std::uint64_t session, std::uint64_t token, const char* source, std::uint64_t id,
                      std::size_t rev, const std::string& text, const char* translation, bool final) {
    std::string t = translation ? "\"" + std::string(translation) + "\"" : "null";
    return "{\"session\":" + std::to_string(session) + ",\"token\":" + std::to_string(token) + ",\"source\":\"" +
           source + "\",\"row\":{\"id\":" + std::to_string(id) + ",\"rev\":" + std::to_string(rev) +
           ",\"text\":\"" + text + "\",\"translation\":" + t + ",\"final\":" + (final ? "true" : "false") + "}}";
}

}  // namespace

// The worker runs on its own thread, so the tests steer it with a gate. While the gate is closed a
// job stays inside the recogniser; wait_heard(n) tells when the nth job has arrived there, and
// what a test changes in between happens with that job in hand.
class Worker : public PipelineTest {
protected:
    // Holds the worker in a further job, delivered from `capture_id`: the
    // worker takes jobs one at a time, so once it is there, everything the
    // jobs before could send has been sent.
    void hold_worker_in_next_job(int capture_id) {
        // Counted before the delivery so that the wait is for the new job. No earlier job may
        // still be queued, or it would satisfy heard + 1 in its place. The gate is left closed.
        const std::size_t heard = speech().heard().size();
        speech().set_gate(false);
        capture().deliver(capture_id, utterance(10));
        ASSERT_TRUE(speech().wait_heard(heard + 1));
    }
};

TEST_F(Worker, AFinalRowIsTranslatedEvenWhenTheLanesNextJobWaits) {
    auto channel = start_session(4, false, Languages{Language::en, Language::zh});
    ASSERT_TRUE(source(4, 0, 1, "system").ok());
    speech().set_gate(false);
    capture().deliver(0, utterance(10));
    ASSERT_TRUE(speech().wait_heard(1));
    capture().deliver(0, utterance(12));  // queued behind the final in hand
    {
        // The braces drop the lock before the gate opens. One queued job is the expected count
        // because the job in hand has already left the queue.
        auto guard = SESSION.lock();
        ASSERT_EQ(guard.slot()->jobs.size(), 1u);
    }
    speech().set_gate(true);
    // Two final jobs give two events each: the row with a null translation, then the same id and
    // rev with the translation filled in.
    ASSERT_TRUE(channel->wait_for(4));
    EXPECT_EQ(channel->messages(),
              (Texts{row_event(4, 1, "system", 1000000, 11200, "heard 11200", nullptr, true),
                     row_event(4, 1, "system", 1000000, 11200, "heard 11200", "<models:heard 11200>", true),
                     row_event(4, 1, "system", 1000001, 11840, "heard 11840", nullptr, true),
                     row_event(4, 1, "system", 1000001, 11840, "heard 11840", "<models:heard 11840>", true)}));
}

// A row id is the source's token times 1,000,000 plus the segment number: token 3 and segment 7
// give 3000007.
TEST_F(Worker, RowIdsAndRevsThenTheTranslatedRow) {
    auto channel = start_session(4, false, Languages{Language::en, Language::zh});
    ASSERT_TRUE(source(4, 0, 3, "system").ok());
    // Seven utterances too short for a job use up segment numbers 0 to 6.
    std::vector<float> audio;
    for (int i = 0; i < 7; ++i) audio = audio + utterance(6);
    capture().deliver(0, audio + utterance(20));
    ASSERT_TRUE(channel->wait_for(2));
    // 20 frames of speech and the 25 of silence that end them, at 320 samples a frame.
    const std::size_t rev = 45 * 320;
    EXPECT_EQ(channel->messages(),
              (Texts{row_event(4, 3, "system", 3000007, rev, "heard 14400", nullptr, true),
                     row_event(4, 3, "system", 3000007, rev, "heard 14400", "<models:heard 14400>", true)}));
    EXPECT_EQ(speech().heard().at(0).spoken, Language::en);
}

// With no silence the segment stays open, so later partials keep row id 1000000 and their rev
// grows from 19,200 to 38,400 to 57,600, each covering the segment from its start.
TEST_F(Worker, APartialIsTranslatedOnlyWhenNothingNewerOfItsLaneWaits) {
    auto channel = start_session(4, false, Languages{Language::en, Language::zh});
    ASSERT_TRUE(source(4, 0, 1, "system").ok());
    ASSERT_TRUE(source(4, 1, 1, "mic").ok());
    speech().set_gate(false);
    capture().deliver(0, frames(60, SPEECH));  // partial of 19,200
    ASSERT_TRUE(speech().wait_heard(1));
    capture().deliver(0, frames(60, SPEECH));  // a newer partial of the same lane waits
    speech().set_gate(true);
    // Three events and not four: the first partial is already outdated when its text is ready, so
    // its translation is skipped.
    ASSERT_TRUE(channel->wait_for(3));
    EXPECT_EQ(channel->messages(),
              (Texts{row_event(4, 1, "system", 1000000, 19200, "heard 19200", nullptr, false),
                     row_event(4, 1, "system", 1000000, 38400, "heard 38400", nullptr, false),
                     row_event(4, 1, "system", 1000000, 38400, "heard 38400", "<models:heard 38400>", false)}));

    // A waiting job of the other lane does not hold the translation back.
    speech().set_gate(false);
    capture().deliver(0, frames(60, SPEECH));  // partial of 57,600
    ASSERT_TRUE(speech().wait_heard(3));
    capture().deliver(1, utterance(10));
    speech().set_gate(true);
    // Three events from before, two for the system partial and two for the microphone's final row.
    ASSERT_TRUE(channel->wait_for(7));
    auto m = channel->messages();
    EXPECT_EQ(m[3], row_event(4, 1, "system", 1000000, 57600, "heard 57600", nullptr, false));
    EXPECT_EQ(m[4], row_event(4, 1, "system", 1000000, 57600, "heard 57600", "<models:heard 57600>", false));
    // The microphone lane numbers its own segments from 0, so it may share an id with the system
    // lane. The source tells the rows apart.
    EXPECT_EQ(m[5], row_event(4, 1, "mic", 1000000, 11200, "heard 11200", nullptr, true));
}

TEST_F(Worker, LanguageOrSourceChangesSilenceTheJobInHand) {
    auto channel = start_session(4, true, Languages{Language::en, Language::zh});
    ASSERT_TRUE(source(4, 0, 1, "system").ok());
    speech().set_gate(false);
    capture().deliver(0, utterance(10));
    ASSERT_TRUE(speech().wait_heard(1));
    // The job in hand was cut under the old languages, so its result is dropped when the gate
    // opens. With no target, the next job gives a single event.
    languages(4, Languages{Language::zh, std::nullopt});
    speech().set_gate(true);
    capture().deliver(0, utterance(10));
    ASSERT_TRUE(channel->wait_for(1));
    // The language reset moved the lane to its next segment number.
    EXPECT_EQ(channel->messages(), (Texts{row_event(4, 1, "system", 1000002, 11200, "heard 11200", nullptr, true)}));
    EXPECT_EQ(speech().heard().at(1).spoken, Language::zh);

    speech().set_gate(false);
    capture().deliver(0, utterance(12));
    ASSERT_TRUE(speech().wait_heard(3));
    ASSERT_TRUE(source(4, 0, 2, "system").ok());
    speech().set_gate(true);
    // The replacement source has a capture of its own with number 1. Its token 2 starts again at
    // segment 0, giving id 2000000.
    capture().deliver(1, utterance(10));  // the new source's capture
    ASSERT_TRUE(channel->wait_for(2));
    // Waiting for two events would not show that a third is missing. Once the worker is in a
    // further job, anything the silenced one could send would already be in the list.
    hold_worker_in_next_job(1);
    // Nothing of the silenced job, only the new source's row.
    EXPECT_EQ(channel->messages().back(), row_event(4, 2, "system", 2000000, 11200, "heard 11200", nullptr, true));
    EXPECT_EQ(channel->messages().size(), 2u);
}

TEST_F(Worker, TargetEnglishWithAnIncompleteDownloadEndsTheSession) {
    // English as the target uses the downloaded model, which is verified before it is loaded.
    speech().set_model_valid(false);
    auto channel = start_session(6, true, Languages{Language::zh, Language::en});
    ASSERT_TRUE(source(6, 0, 2, "system").ok());
    ASSERT_TRUE(source(6, 1, 3, "mic").ok());
    testing::internal::CaptureStderr();
    capture().deliver(1, utterance(10));
    ASSERT_TRUE(wait_no_session());
    ASSERT_TRUE(speech().wait_all_ended());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Local inference: Invalid translation model\n");
    const std::string failed = R"(","status":"Local inference failed. Check the installed models or reinstall."})";
    // The list is exact: not even the untranslated row of the job goes out. Both lanes are told,
    // though the microphone alone delivered audio, and the token is 0 instead of the lanes' own 2
    // and 3.
    EXPECT_EQ(channel->messages(), (Texts{R"({"session":6,"token":0,"source":"system)" + failed,
                                          R"({"session":6,"token":0,"source":"mic)" + failed}));
    auto calls = capture().calls();
    Texts tail(calls.end() - 5, calls.end());
    // Both captures are stopped after the panel has been cleared.
    EXPECT_EQ(tail, (Texts{"overlay [null,null]", "overlay [null,null]", "overlay [null,null]", "stop 0", "stop 1"}));
}

TEST_F(Worker, LoadOrTranscriptionFailuresGoThroughTheFailurePath) {
    struct Case {
        std::optional<std::string> load_error, transcribe_error;
    };
    for (const auto& c : {Case{"no speech model", std::nullopt}, Case{std::nullopt, "decoder broke"}}) {
        // Both failures are set in each round, so the second one replaces the load error left by
        // the first.
        speech().fail_load(c.load_error);
        speech().fail_transcribe(c.transcribe_error);
        testing::internal::CaptureStderr();
        auto channel = start_session(8, false);
        if (c.transcribe_error) {  // a failed load ends the worker before any job
            ASSERT_TRUE(source(8, 0, 1, "system").ok());
            capture().deliver(0, utterance(10));
        }
        ASSERT_TRUE(wait_no_session());
        ASSERT_TRUE(speech().wait_all_ended());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Local inference: " + c.load_error.value_or(c.transcribe_error.value_or("")) + "\n");
        // One failure message for each lane and no row.
        EXPECT_EQ(channel->messages().size(), 2u);
    }
}

// The first worker is held inside transcription while a second session takes over, then released
// to fail. Its error may reach standard error but must not end or notify the session that replaced
// it.
TEST_F(Worker, AFailureAfterReplacementTouchesOnlyStandardError) {
    speech().fail_transcribe("old worker fails");
    auto old_channel = start_session(1, true);
    ASSERT_TRUE(source(1, 0, 1, "system").ok());
    speech().set_gate(false);
    capture().deliver(0, utterance(10));
    ASSERT_TRUE(speech().wait_heard(1));
    auto new_channel = start_session(2, true);
    ASSERT_TRUE(source(2, 0, 5, "system").ok());
    // Counted after the new session is set up, so the calls made by the replacement itself are not
    // taken for effects of the late failure.
    const auto calls_before = capture().calls().size();
    testing::internal::CaptureStderr();
    speech().set_gate(true);
    // Waits for one thread, since the new worker goes on waiting for jobs. The answer is kept and
    // asserted after the captured text is read, so an early return cannot leave standard error
    // captured.
    const bool old_worker_gone = speech().wait_threads_exited(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Local inference: old worker fails\n");
    ASSERT_TRUE(old_worker_gone);
    EXPECT_TRUE(old_channel->messages().empty());
    EXPECT_TRUE(new_channel->messages().empty());
    EXPECT_EQ(capture().calls().size(), calls_before);
    auto guard = SESSION.lock();
    ASSERT_TRUE(guard.slot());
    EXPECT_EQ(guard.slot()->tokens[0], 5u);
}

TEST_F(Worker, StopWhileWaitingEndsQuietly) {
    auto channel = start_session(3, false);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(speech().wait_counts(1, 0)) << "the worker waits for jobs";
    stop();
    ASSERT_TRUE(speech().wait_all_ended());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(channel->messages().empty());
}

TEST_F(Worker, EmptyTextIsPublishedButNotTranslated) {
    speech().set_text([](const std::vector<float>&) { return std::string(); });
    auto channel = start_session(3, true, Languages{Language::en, Language::zh});
    ASSERT_TRUE(source(3, 1, 1, "mic").ok());
    // Captures are numbered in the order they start and not by lane: the microphone is lane 1, but
    // its capture is the first and so has number 0.
    capture().deliver(0, utterance(10));
    ASSERT_TRUE(channel->wait_for(1));
    // Shows that no second event follows the empty row, which one wait could not prove.
    hold_worker_in_next_job(0);
    EXPECT_EQ(channel->messages(), (Texts{row_event(3, 1, "mic", 1000000, 11200, "", nullptr, true)}));
    // The panel takes the system row first and the microphone row second, so the unused system
    // lane is null.
    EXPECT_EQ(capture().overlays().back(),
              R"([null,{"id":1000000,"rev":11200,"text":"","translation":null,"final":true}])");
}

TEST_F(Worker, TheTranslatorFollowsEachJobsTarget) {
    // The translator's model and runtime paths are built from these, so they are set before the
    // session starts.
    app.resources = std::filesystem::path("/r/Resources");
    app.data = std::filesystem::path("/d");
    auto channel = start_session(3, false, Languages{Language::en, Language::zh});
    ASSERT_TRUE(source(3, 0, 1, "system").ok());
    std::size_t expected = 0;
    // expected adds up over all jobs because wait_for counts the events of the whole channel.
    // Waiting for a job to finish also keeps the next language change from silencing it.
    auto job = [&](std::size_t events) {
        capture().deliver(0, utterance(10));
        expected += events;
        ASSERT_TRUE(channel->wait_for(expected));
    };
    job(2);
    job(2);  // same target: the cached translator serves
    languages(3, Languages{Language::en, std::nullopt});
    job(1);
    languages(3, Languages{Language::zh, Language::en});
    job(2);
    languages(3, Languages{Language::en, Language::zh});
    job(2);
    const std::string models = "/r/Resources/models", downloaded = "/d/models/opus-mt-zh-en";
    // Both targets take the runtime from the resources.
    const std::string runtime = " runtime " + models;
    // The second job adds nothing here. After the job without a target the old translator is
    // released before the next one is verified and loaded, while in the direct switch at the end
    // the new one loads before the old is released. Just the downloaded model is verified.
    EXPECT_EQ(speech().translator_events(),
              (Texts{"load " + models + runtime, "release " + models, "verify " + downloaded,
                     "load " + downloaded + runtime, "load " + models + runtime, "release " + downloaded}));
}
