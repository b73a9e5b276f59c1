// A process whose main returns while its session's worker is inside a
// transcription. "ends": the transcription finishes once the session is
// stopped; "stuck": it never finishes. "capture-ends" and "capture-stuck":
// the worker ends, and something else the process waits for (as it waits for
// stopped captures) ends or never does. Writes "worker ended" when the worker
// lets go of its recogniser, "captures waited" when the other wait is done
// and "statics destroyed" when static destruction runs, so the caller sees
// which came first.
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "fake_app.h"
#include "fake_capture.h"
#include "process_exit.h"
#include "recording_channel.h"
#include "session.h"
#include "session_commands.h"
#include "worker_parts.h"

using namespace sonaline;

namespace {

void say(const char* line) { (void)!::write(1, line, std::strlen(line)); }

struct StaticsReporter {
    ~StaticsReporter() { say("statics destroyed\n"); }
};

struct Entered {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
};

class ProbeRecognizer : public SpeechRecognizer {
public:
    ProbeRecognizer(Entered& entered, bool stuck) : entered_(entered), stuck_(stuck) {}
    ~ProbeRecognizer() override { say("worker ended\n"); }

    Result<std::string> transcribe(const std::vector<float>&, Language) override {
        {
            std::lock_guard lock(entered_.mutex);
            entered_.entered = true;
            entered_.changed.notify_all();
        }
        if (stuck_) {
            std::mutex never;
            std::condition_variable woken;
            std::unique_lock lock(never);
            woken.wait(lock, [] { return false; });
        }
        // The transcription takes until the session is stopped.
        auto guard = SESSION.lock();
        JOBS_READY.wait(guard.lock(), [&] { return !guard.slot(); });
        return std::string("heard");
    }

private:
    Entered& entered_;
    bool stuck_;
};

}  // namespace

int main(int argc, char** argv) {
    // Constructed after the core's globals, so destroyed before them.
    static StaticsReporter reporter;
    static Entered entered;
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool stuck = mode == "stuck";

    WorkerParts parts;
    parts.load_recognizer = [stuck](const std::filesystem::path&) -> Result<std::unique_ptr<SpeechRecognizer>> {
        return std::unique_ptr<SpeechRecognizer>(std::make_unique<ProbeRecognizer>(entered, stuck));
    };
    parts.load_translator = [](const std::filesystem::path&,
                               const std::filesystem::path&) -> Result<std::unique_ptr<TextTranslator>> {
        return Error{"no translator"};
    };
    parts.verify_model_files = [](const std::filesystem::path&) { return false; };
    set_worker_parts(parts);

    fake::FakeApp app;
    if (!start(app, false, 1, Languages{}, std::make_shared<fake::RecordingChannel>()).ok()) return 2;
    if (!source(1, 0, 1, "system").ok()) return 2;
    auto& capture = fake::FakeCapture::instance();
    std::vector<float> utterance(35 * 320, 0.1f);  // speech, then the silence that ends it
    utterance.resize(60 * 320, 0.0f);
    capture.deliver(capture.latest(0)->id, utterance);
    {
        std::unique_lock lock(entered.mutex);
        entered.changed.wait(lock, [] { return entered.entered; });
    }
    // A worker that ends gets all the time a loaded machine may need; the
    // stuck one never ends, so its short bound only shortens the test.
    const auto bound = stuck ? std::chrono::milliseconds(300) : std::chrono::milliseconds(std::chrono::seconds(30));
    if (mode == "capture-ends" || mode == "capture-stuck") {
        const bool ends = mode == "capture-ends";
        return end_process(7, bound, [ends](std::chrono::milliseconds) {
            if (ends) say("captures waited\n");
            return ends;
        });
    }
    return end_process(7, bound);
}
