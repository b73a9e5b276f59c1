// Exceptions thrown by the recogniser or the translator end the worker
// through its failure path instead of ending the program.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "session.h"
#include "support/pipeline_fixture.h"
#include "worker.h"

using namespace sonaline;
using Texts = std::vector<std::string>;

namespace {

// Sample value of the synthetic speech, against 0.0f for silence.
constexpr float SPEECH = 0.1f;

// The stage at which a case throws. The other stages succeed, so the worker gets as far as the
// chosen one.
enum class Throws { load_recognizer, transcribe, load_translator, translate };

// raise does the throwing itself, which lets a case throw a type outside std::exception. detail is
// the text expected on standard error after "Local inference: ".
struct ThrowCase {
    const char* name;
    Throws where;
    std::function<void()> raise;
    std::string detail;
};

// Borrows the case, which must outlive the worker. When another stage is to throw, it returns a
// non-empty text, since an empty one would not be translated and the translator stages would never
// be reached.
class ThrowingRecognizer : public SpeechRecognizer {
public:
    explicit ThrowingRecognizer(const ThrowCase* c) : case_(c) {}
    Result<std::string> transcribe(const std::vector<float>&, Language) override {
        if (case_->where == Throws::transcribe) case_->raise();
        return std::string("heard");
    }

private:
    const ThrowCase* case_;
};

class ThrowingTranslator : public TextTranslator {
public:
    explicit ThrowingTranslator(const ThrowCase* c) : case_(c) {}
    Result<std::string> translate(std::string_view) override {
        if (case_->where == Throws::translate) case_->raise();
        return std::string("translated");
    }

private:
    const ThrowCase* case_;
};

// The lambdas copy the pointer and not the case, and hand it on to the objects they make. A load
// stage throws inside the loader, before any object exists; the other two throw from the object
// once a job reaches it.
WorkerParts throwing_parts(const ThrowCase* c) {
    WorkerParts parts;
    parts.load_recognizer = [c](const std::filesystem::path&) -> Result<std::unique_ptr<SpeechRecognizer>> {
        if (c->where == Throws::load_recognizer) c->raise();
        return std::unique_ptr<SpeechRecognizer>(std::make_unique<ThrowingRecognizer>(c));
    };
    parts.load_translator = [c](const std::filesystem::path&,
                                const std::filesystem::path&) -> Result<std::unique_ptr<TextTranslator>> {
        if (c->where == Throws::load_translator) c->raise();
        return std::unique_ptr<TextTranslator>(std::make_unique<ThrowingTranslator>(c));
    };
    // Accepts every directory, so a case cannot end early with the message for an invalid model.
    parts.verify_model_files = [](const std::filesystem::path&) { return true; };
    return parts;
}

}  // namespace

using WorkerFailure = PipelineTest;

TEST_F(WorkerFailure, AnExceptionEndsTheWorkerThroughTheFailurePath) {
    // Starts with the quote that closes the source name, so it can be appended directly to
    // "system" or "mic" below.
    const std::string failed = R"(","status":"Local inference failed. Check the installed models or reinstall."})";
    // Workers hold pointers into this array, so it lives outside the loop, and each round waits
    // for its worker to end before the next begins. An int has no what(), which is why the last
    // case expects a fixed sentence.
    const ThrowCase cases[] = {
        {"loading the recogniser", Throws::load_recognizer, [] { throw std::runtime_error("loader threw"); },
         "loader threw"},
        {"transcribing", Throws::transcribe, [] { throw std::out_of_range("map::at"); }, "map::at"},
        {"loading the translator", Throws::load_translator, [] { throw std::runtime_error("no session"); },
         "no session"},
        {"translating", Throws::translate, [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"throwing no std::exception", Throws::transcribe, [] { throw 42; },
         "an unexpected error ended the transcription"},
    };
    std::uint64_t id = 10;
    for (const ThrowCase& c : cases) {
        speech().install_around(throwing_parts(&c));
        capture().reset();
        // Capturing begins before the session starts, because a failing recogniser load can write
        // its line as soon as the worker runs.
        testing::internal::CaptureStderr();
        auto channel = start_session(++id, true, Languages{Language::en, Language::zh});
        if (c.where != Throws::load_recognizer) {  // that one ends the worker before any job
            ASSERT_TRUE(source(id, 0, 1, "system").ok()) << c.name;
            // Ten frames of speech and 25 of silence make one finished utterance, enough to carry
            // the worker through transcription and translation.
            capture().deliver(0, frames(10, SPEECH) + frames(25, 0.0f));
        }
        // The session can be gone while the worker thread is still finishing, so both are awaited
        // before standard error is read.
        ASSERT_TRUE(wait_no_session()) << c.name;
        ASSERT_TRUE(speech().wait_all_ended()) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Local inference: " + c.detail + "\n") << c.name;

        // Whatever was published before the throw, the page ends with the failure on both lanes.
        const auto messages = channel->messages();
        // Guards the end() - 2 below. More than two messages are allowed, since a throw while
        // translating may come after the untranslated row has gone out.
        ASSERT_GE(messages.size(), 2u) << c.name;
        EXPECT_EQ(Texts(messages.end() - 2, messages.end()),
                  (Texts{"{\"session\":" + std::to_string(id) + R"(,"token":0,"source":"system)" + failed,
                         "{\"session\":" + std::to_string(id) + R"(,"token":0,"source":"mic)" + failed}))
            << c.name;
        // The session is dropped: the panel hidden, the running capture stopped.
        const auto calls = capture().calls();
        ASSERT_GE(calls.size(), 1u) << c.name;
        // When the recogniser fails to load, no source was ever added and there is no capture to
        // stop, so the last call is the one that clears the panel.
        EXPECT_EQ(calls.back(), c.where == Throws::load_recognizer ? "overlay [null,null]" : "stop 0") << c.name;
    }
}
