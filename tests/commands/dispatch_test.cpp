/*
 * Sends commands to dispatch_command as a page would and checks two things: the exact answer, and
 * what the command left behind in SESSION, the capture fake and the model download flags. Most
 * tests go through one helper that builds a call, moves it into the dispatcher and folds the
 * answer into a single JSON value. Tests that need a raw payload, their own fakes, or a look at
 * the moment before the answer build the call by hand. A start has to come before the source and
 * languages calls that name its session, so the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include "dispatch.h"
#include "models/download.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "async/runtime.h"
#include "session.h"
#include "support/call_harness.h"
#include "support/pipeline_fixture.h"

using namespace sonaline;
using nlohmann::json;

namespace {

class Dispatch : public PipelineTest {
protected:
    // Dispatches and returns the answer: the resolved value, or {"rejected": text}.
    json call(const std::string& command, const std::string& args, bool* handled = nullptr) {
        // The call is moved into the dispatcher and its answer stays here, so the two halves have
        // to be made together.
        auto [c, answer] = harness.make_json(command, args);
        const bool h = dispatch_command(std::move(c));
        if (handled) *handled = h;
        // Counted before the wait, so this helper suits only commands that answer before
        // dispatch_command returns. The commands answered from the runtime, installed and
        // download, would fail here and are called by hand further down.
        EXPECT_EQ(answer.count(), 1) << command << " " << args;
        const auto got = answer.wait();
        if (!got) return json{{"rejected", "no answer"}};
        // Only a start that resolved is noted with the speech fake; a rejected one must leave its
        // launch bookkeeping alone.
        if (command == "start" && got->resolved) speech().note_launch();
        // Wrapping a rejection in an object keeps it apart from a resolved string with the same
        // text. A command that succeeds without a result gives a plain JSON null, which the tests
        // compare with nullptr.
        return got->resolved ? got->value : json{{"rejected", got->value}};
    }
    static json rejected(const std::string& text) { return json{{"rejected", text}}; }

    fake::CallHarness harness;
};

// A bare key and value without braces, to be spliced into an argument object. The channel
// reference is the prefix followed by a number; the table below shows that `__CHANNEL__:x` and the
// plain number 5 are both refused.
constexpr const char* OUT = R"("output":"__CHANNEL__:1")";

}  // namespace

// Pins the exact answer texts, and through them the order in which arguments are read: cc,
// session, pair, output for start, and session, lane, token, uid for source. The first bad one
// decides the text, so a start with both a bad pair and a bad output complains about pair alone.
TEST_F(Dispatch, CallsAndAnswers) {
    struct Case {
        std::string command;
        std::string args;
        json answer;
    };
    // The one start in the table that is accepted. It opens session 5, which later rows name, so
    // it has to stay first.
    const std::string start_ok = std::string(R"({"cc":false,"session":5,"pair":{"from":"en"},)") + OUT + "}";
    // The token rows mark the edge of u64: 18446744073709551615 is accepted, while one more no
    // longer fits, is read as a double and is refused as a floating point number. Even 1.0 is
    // refused, because the written form counts and not the value. Lane 2 parses as a number and
    // fails later as an unknown source. The answer "[]" for inputs is a JSON string of two
    // characters, not an empty array.
    const std::vector<Case> cases = {
        {"start", start_ok, nullptr},
        {"start", "{}", rejected("invalid args `cc` for command `start`: command start missing required key cc")},
        {"start", R"({"cc":"yes","session":1})",
         rejected("invalid args `cc` for command `start`: invalid type: string \"yes\", expected a boolean")},
        {"start", R"({"cc":true,"pair":5})",
         rejected("invalid args `session` for command `start`: command start missing required key session")},
        {"start", std::string(R"({"cc":true,"session":9,"pair":"en",)") + OUT + "}",
         rejected("invalid args `pair` for command `start`: invalid type: string \"en\", expected struct Languages")},
        {"start", R"({"cc":true,"session":9,"pair":"en","output":5})",
         rejected("invalid args `pair` for command `start`: invalid type: string \"en\", expected struct Languages")},
        {"start", R"({"cc":true,"session":9,"pair":{"from":"zh"},"output":5})",
         rejected("invalid args `output` for command `start`: expected a channel reference")},
        {"start", R"({"cc":true,"session":9,"pair":{"from":"zh"},"output":"__CHANNEL__:x"})",
         rejected("invalid args `output` for command `start`: expected a channel reference")},
        {"source", R"({"session":5,"lane":-1,"token":1})",
         rejected("invalid args `lane` for command `source`: invalid value: integer `-1`, expected u64")},
        {"source", R"({"session":5,"lane":2,"token":1,"uid":"x"})", rejected("Unknown source")},
        {"source", R"({"session":5,"lane":0,"token":1,"uid":5})",
         rejected("invalid args `uid` for command `source`: invalid type: integer `5`, expected a string")},
        {"source", R"({"session":5,"lane":0,"token":1.0})",
         rejected("invalid args `token` for command `source`: invalid type: floating point `1.0`, expected u64")},
        {"source", R"({"session":5,"lane":0,"token":1e3})",
         rejected("invalid args `token` for command `source`: invalid type: floating point `1000.0`, expected u64")},
        // Floats in their shortest round-trip digits, written out without an exponent.
        {"source", R"({"session":5,"lane":0,"token":1e23})",
         rejected("invalid args `token` for command `source`: invalid type: floating point "
                  "`100000000000000000000000.0`, expected u64")},
        {"source", R"({"session":5,"lane":0,"token":1e300})",
         rejected("invalid args `token` for command `source`: invalid type: floating point `1" + std::string(300, '0') +
                  ".0`, expected u64")},
        {"source", R"({"session":5,"lane":0,"token":18446744073709551616})",
         rejected("invalid args `token` for command `source`: invalid type: floating point "
                  "`18446744073709552000.0`, expected u64")},
        {"source", R"({"session":5,"lane":0,"token":-1.5e-7})",
         rejected("invalid args `token` for command `source`: invalid type: floating point `-0.00000015`, "
                  "expected u64")},
        {"source", R"({"session":5,"lane":0,"token":123.456})",
         rejected("invalid args `token` for command `source`: invalid type: floating point `123.456`, expected u64")},
        // Every control character escaped, the C1 range included; other text as it is.
        {"source", R"({"session":5,"lane":"\u0001\u001f\u007f\u0080\u0085\u009f\u00a0\u4e2d"})",
         rejected("invalid args `lane` for command `source`: invalid type: string "
                  "\"\\u{1}\\u{1f}\\u{7f}\\u{80}\\u{85}\\u{9f}\u00a0\u4e2d\", expected u64")},
        {"source", R"({"session":5,"lane":0,"token":"1"})",
         rejected("invalid args `token` for command `source`: invalid type: string \"1\", expected u64")},
        {"source", R"({"session":-5,"lane":"x"})",
         rejected("invalid args `session` for command `source`: invalid value: integer `-5`, expected u64")},
        {"source", R"({"session":5,"lane":0,"token":1,"uid":"a\u0000b"})",
         rejected("nul byte found in provided data at position: 1")},
        {"source", R"({"session":5,"lane":1,"token":18446744073709551615,"uid":null})", nullptr},
        {"source", R"({"session":5,"lane":0,"token":1})", nullptr},
        {"languages", R"({"pair":{"from":"en"}})",
         rejected("invalid args `session` for command `languages`: command languages missing required key session")},
        {"languages", R"({"session":5,"pair":["zh","en"],"extra":[1,2]})", nullptr},
        {"overlay", R"({"enabled":1})",
         rejected("invalid args `enabled` for command `overlay`: invalid type: integer `1`, expected a boolean")},
        {"overlay", R"({"enabled":null})",
         rejected("invalid args `enabled` for command `overlay`: invalid type: null, expected a boolean")},
        {"overlay", R"({"enabled":true})", nullptr},
        {"inputs", "{}", "[]"},
        {"cancel_download", "{}", nullptr},
        {"stop", R"({"anything":1})", nullptr},
    };
    // All rows share one fixture and run in order, so the session left by one row is what the next
    // row meets. The command and arguments are printed because the line number is the same for
    // every row.
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args;
}

// Names match exactly: another case, a trailing space, a hyphen for the underscore or an empty
// name is not a known command. The arguments would make a valid start, so a looser match would
// open a session and be caught after the loop.
TEST_F(Dispatch, UnknownNamesAreLeftToTheShell) {
    for (const std::string name : {"Start", "STOP", "start ", "cancel-download", ""}) {
        // Starts as true so that the check below fails unless the helper really stores the
        // dispatcher's false.
        bool handled = true;
        // Even a call the dispatcher does not take gets exactly one answer, since the helper
        // counts it; the return value alone tells that the name was not handled.
        EXPECT_EQ(call(name, std::string(R"({"cc":true,"session":1,"pair":["en",null],)") + OUT + "}", &handled),
                  rejected("Command " + name + " not found"));
        EXPECT_FALSE(handled);
    }
    EXPECT_FALSE(SESSION.lock().slot().has_value());
    EXPECT_TRUE(capture().calls().empty());
}

// A start that fails must not disturb the session already running, however far its arguments were
// read. The three payloads fail at different points: cc missing, cc of the wrong type, and an
// unknown language after cc and session were read without error.
TEST_F(Dispatch, RejectedStartLeavesTheRunningSession) {
    call("start", std::string(R"({"cc":true,"session":5,"pair":{"from":"en"},)") + OUT + "}");
    for (const char* args : {R"({"session":6,"pair":{"from":"en"},"output":"__CHANNEL__:1"})",
                             R"({"cc":"true","session":6})",
                             R"({"cc":false,"session":6,"pair":{"from":"de"},"output":"__CHANNEL__:1"})"})
        EXPECT_TRUE(call("start", args).contains("rejected")) << args;
    // Taken after the last call and held to the end of the test, so the checks below read one and
    // the same state.
    auto guard = SESSION.lock();
    ASSERT_TRUE(guard.slot());
    EXPECT_EQ(guard.slot()->session_id, 5u);
    // True comes from the cc of the first start. The last rejected payload carries cc false and
    // session 6, so a start that applied its arguments as it read them would show up in one of
    // these two checks.
    EXPECT_TRUE(guard.slot()->overlay_enabled);
}

// A payload of raw bytes has no keys, so the command fails on the first argument it asks for. The
// key in each row is therefore the first in that command's reading order, and changing that order
// changes this text.
TEST_F(Dispatch, BytesPayloadFailsTheFirstKey) {
    struct Case {
        std::string command;
        std::string key;
    };
    for (const auto& c : {Case{"start", "cc"}, Case{"source", "session"}, Case{"overlay", "enabled"},
                          Case{"languages", "session"}}) {
        // Built with make because the payload is not JSON text. The binding named call hides the
        // fixture's helper of that name inside this loop.
        auto [call, answer] = harness.make(c.command, std::vector<std::uint8_t>{1, 2, 3});
        // True although the arguments are unusable: the return value tells whether the name is
        // known, not whether the command succeeded.
        EXPECT_TRUE(dispatch_command(std::move(call)));
        const auto got = answer.wait();
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->resolved);
        EXPECT_EQ(got->value, "invalid args `" + c.key + "` for command `" + c.command + "`: command " +
                                     c.command + " expected a value for key " + c.key +
                                     " but the IPC call used a bytes payload");
    }
}

// A source call without a uid, or with a null one, stops what runs on the lane; one with a uid
// starts it. Both ways of leaving the uid out are tried, each after a start, so that each has
// something to stop.
TEST_F(Dispatch, SourceWithoutUidSwitchesTheLaneOff) {
    call("start", std::string(R"({"cc":false,"session":5,"pair":{"from":"en"},)") + OUT + "}");
    EXPECT_EQ(call("source", R"({"session":5,"lane":1,"token":1,"uid":"mic"})"), nullptr);
    EXPECT_EQ(call("source", R"({"session":5,"lane":1,"token":2})"), nullptr);
    EXPECT_EQ(call("source", R"({"session":5,"lane":1,"token":3,"uid":"mic"})"), nullptr);
    EXPECT_EQ(call("source", R"({"session":5,"lane":1,"token":4,"uid":null})"), nullptr);
    // The first number counts the starts from 0 and comes back in the matching stop. The second
    // equals the token of the call that started it, 1 and then 3; tokens 2 and 4 belong to the
    // calls that switched off and cause no start.
    EXPECT_EQ(capture().calls(), (std::vector<std::string>{"start 0 1 1 mic", "stop 0", "start 1 3 1 mic", "stop 1"}));
    // The token of a call that switches the lane off is recorded too, so the lane ends at 4 and
    // not at 3, the token of its last start.
    EXPECT_EQ(SESSION.lock().slot()->tokens[1], 4u);
}

// Covers the spellings accepted for a language pair and the error each malformed one gives. A pair
// is an object or an array of exactly two; a language is a string or a map with one key whose
// value is null. Unknown keys are ignored, the last of two equal keys wins, and both languages may
// be the same.
TEST_F(Dispatch, PairForms) {
    struct Case {
        std::string pair;
        // Empty means that the row must be rejected with detail; otherwise detail is unused.
        std::optional<Languages> parsed;
        std::string detail;
    };
    using L = Language;
    // A bad value is reported before a bad shape. `["xx"]` complains about the variant and not
    // about length 1, and `{"to":"fr"}` complains about fr and not about the missing from. With
    // two bad languages the one in from is named.
    const std::vector<Case> cases = {
        {R"({"from":"en","to":"zh"})", Languages{L::en, L::zh}, ""},
        {R"({"from":"zh","to":null})", Languages{L::zh, std::nullopt}, ""},
        {R"({"from":"zh"})", Languages{L::zh, std::nullopt}, ""},
        {R"(["zh","en"])", Languages{L::zh, L::en}, ""},
        {R"(["en",null])", Languages{L::en, std::nullopt}, ""},
        {R"({"from":{"zh":null}})", Languages{L::zh, std::nullopt}, ""},
        {R"({"from":"en","to":{"zh":null},"other":12})", Languages{L::en, L::zh}, ""},
        {R"({"from":"en","from":"zh"})", Languages{L::zh, std::nullopt}, ""},
        {R"({"from":"zh","to":"zh"})", Languages{L::zh, L::zh}, ""},
        {R"({"from":{}})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"from":{"en":null,"zh":null}})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"from":{"zh":1}})", std::nullopt, "invalid type: integer `1`, expected unit"},
        {R"({"from":{"fr":null}})", std::nullopt, "unknown variant `fr`, expected `en` or `zh`"},
        {R"({"to":"zh"})", std::nullopt, "missing field `from`"},
        {R"({"to":"fr"})", std::nullopt, "unknown variant `fr`, expected `en` or `zh`"},
        {R"({"From":"en","TO":"zh"})", std::nullopt, "missing field `from`"},
        {R"({"from":"EN"})", std::nullopt, "unknown variant `EN`, expected `en` or `zh`"},
        {R"({"from":null})", std::nullopt, "invalid type: null, expected string or map"},
        {R"({"from":5})", std::nullopt, "invalid type: integer `5`, expected string or map"},
        {R"({"from":["en"]})", std::nullopt, "invalid type: sequence, expected string or map"},
        {R"({"from":"de","to":"fr"})", std::nullopt, "unknown variant `de`, expected `en` or `zh`"},
        {R"([])", std::nullopt, "invalid length 0, expected struct Languages with 2 elements"},
        {R"(["en"])", std::nullopt, "invalid length 1, expected struct Languages with 2 elements"},
        {R"(["xx"])", std::nullopt, "unknown variant `xx`, expected `en` or `zh`"},
        {R"(["en","zh","en"])", std::nullopt, "invalid length 3, expected fewer elements in array"},
        {R"(["en","xx","en"])", std::nullopt, "unknown variant `xx`, expected `en` or `zh`"},
        {R"("en")", std::nullopt, "invalid type: string \"en\", expected struct Languages"},
        {R"("a\"b\\c\n")", std::nullopt, R"(invalid type: string "a\"b\\c\n", expected struct Languages)"},
        {R"(true)", std::nullopt, "invalid type: boolean `true`, expected struct Languages"},
        {R"(null)", std::nullopt, "invalid type: null, expected struct Languages"},
        {R"(1.5)", std::nullopt, "invalid type: floating point `1.5`, expected struct Languages"},
    };
    std::uint64_t session = 100;
    for (const auto& c : cases) {
        // Each row gets an id of its own, from 101 up, so an accepted row never asks for the
        // session that an earlier row opened.
        ++session;
        const json answer = call("start", R"({"cc":false,"session":)" + std::to_string(session) +
                                              R"(,"pair":)" + c.pair + "," + OUT + "}");
        if (c.parsed) {
            EXPECT_EQ(answer, nullptr) << c.pair;
                    // Read only for accepted rows: after a rejection the slot still holds the
                    // session of the last row that was accepted.
                    EXPECT_EQ(SESSION.lock().slot()->pair, *c.parsed) << c.pair;
        } else {
            EXPECT_EQ(answer, rejected("invalid args `pair` for command `start`: " + c.detail)) << c.pair;
        }
    }
    // A pair that is absent is a different error from one that is null: the key is reported as
    // missing, while null in the table above is an invalid type.
    EXPECT_EQ(call("start", R"({"cc":false,"session":1,"output":"__CHANNEL__:1"})"),
              rejected("invalid args `pair` for command `start`: command start missing required key pair"));
}

// Changes the languages of a running session, then sends a pair whose second half is unknown. The
// rejected call must leave both the pair and the epoch as the accepted one set them.
TEST_F(Dispatch, LanguagesChangesThePairOfTheNamedSession) {
    call("start", std::string(R"({"cc":false,"session":5,"pair":{"from":"en","to":"zh"},)") + OUT + "}");
    EXPECT_EQ(call("languages", R"({"session":5,"pair":{"from":"zh","to":"en"}})"), nullptr);
    EXPECT_EQ(call("languages", R"({"session":5,"pair":{"from":"zh","to":"xx"}})"),
              rejected("invalid args `pair` for command `languages`: unknown variant `xx`, expected `en` or `zh`"));
    auto guard = SESSION.lock();
    EXPECT_EQ(guard.slot()->pair, (Languages{Language::zh, Language::en}));
    // One accepted and one rejected change leave the epoch at 1, so a rejected change must not
    // count.
    EXPECT_EQ(guard.slot()->epoch, 1u);
}

// The list reaches the page as text and is not parsed on the way. Calls are made by hand here to
// check that the answer resolved and that its value is a string.
TEST_F(Dispatch, InputsPassTheDeviceListThroughAsAString) {
    struct Case {
        // Empty stands for a capture layer that has no list to give, which is answered with an
        // empty array in text form.
        std::optional<std::string> list;
        std::string answer;
    };
    // In the last row valid UTF-8 passes unchanged and broken bytes become U+FFFD. The lone FF
    // gives one replacement, the cut-off sequence E4 BD gives one for both bytes, and the encoded
    // surrogate ED A0 80 gives three, one for each byte.
    const Case cases[] = {
        {std::nullopt, "[]"},
        {R"([{"uid":"a","name":"Mic","primary":true}])", R"([{"uid":"a","name":"Mic","primary":true}])"},
        {"[\"caf\xC3\xA9\",\"\xFF\",\"\xE4\xBD\",\"\xED\xA0\x80\"]",
         "[\"caf\xC3\xA9\",\"\xEF\xBF\xBD\",\"\xEF\xBF\xBD\",\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
    };
    for (const auto& c : cases) {
        capture().set_inputs(c.list);
        auto [inputs, answer] = harness.make("inputs", json::object());
        EXPECT_TRUE(dispatch_command(std::move(inputs)));
        const auto got = answer.wait();
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->resolved);
        // Asserted rather than expected, because get on a value of another type would throw.
        ASSERT_TRUE(got->value.is_string());
        EXPECT_EQ(got->value.get<std::string>(), c.answer);
    }
}

// Only the destruction of the window ends the session; another window event leaves it running. The
// source call comes first so that there is a capture whose stop can be seen.
TEST_F(Dispatch, ClosingTheWindowStopsTheSession) {
    call("start", std::string(R"({"cc":true,"session":5,"pair":{"from":"en"},)") + OUT + "}");
    call("source", R"({"session":5,"lane":0,"token":1,"uid":"system"})");
    on_window_event("main", WindowEvent::Other);
    EXPECT_TRUE(SESSION.lock().slot().has_value());
    on_window_event("main", WindowEvent::Destroyed);
    EXPECT_FALSE(SESSION.lock().slot().has_value());
    // The 0 is the number of the first capture start in this test, so the stop belongs to the
    // source opened above.
    EXPECT_EQ(capture().calls().back(), "stop 0");
    on_window_event("main", WindowEvent::Destroyed);  // nothing left to stop
}

// These commands do their work on the shared runtime, so dispatch_command returns before there is
// an answer. That holds for bad arguments too: the download rows with a wrong or missing progress
// are rejected from the runtime as well.
TEST_F(Dispatch, ModelCommandsAnswerFromTheRuntime) {
    struct Case {
        std::string command;
        std::string args;
        sonaline::Result<std::filesystem::path> data;
        json answer;
    };
    // The process id makes the name unlikely to exist, and the test never creates it, so installed
    // finds no models there and answers false.
    const auto empty = std::filesystem::temp_directory_path() / ("sonaline-no-model-" + std::to_string(::getpid()));
    const Case cases[] = {
        {"installed", "{}", empty, false},
        {"installed", "{}", Error{"no data directory"}, rejected("no data directory")},
        {"download", R"({"progress":"__CHANNEL__:4"})", Error{"no data directory"}, rejected("no data directory")},
        {"download", R"({"progress":7})", empty,
         rejected("invalid args `progress` for command `download`: expected a channel reference")},
        {"download", "{}", empty,
         rejected("invalid args `progress` for command `download`: command download missing required key progress")},
    };
    for (const auto& c : cases) {
        // Set before the call is built, since the task reads the data directory from this fake
        // once it runs.
        harness.app->data = c.data;
        auto [call, answer] = harness.make_json(c.command, c.args);
        // Keep the runtime's executor threads busy: nothing can answer before the dispatcher returns.
        std::promise<void> release;
        // Shared so that each blocking task holds its own copy. The copies keep the state alive if
        // a task is still waking up when the promise goes out of scope.
        std::shared_future<void> released = release.get_future().share();
        // Two tasks have to be enough to occupy the runtime's threads. With a thread left free the
        // command could answer early and the count of 0 below would depend on timing.
        for (int i = 0; i < 2; ++i) sonaline::async::shared_runtime().spawn([released] { released.wait(); });
        EXPECT_TRUE(dispatch_command(std::move(call)));
        EXPECT_EQ(answer.count(), 0);
        // Has to come before the wait: until the blockers end, the command's own task cannot run
        // and no answer can arrive.
        release.set_value();
        const auto got = answer.wait();
        ASSERT_TRUE(got) << c.command;
        EXPECT_EQ(answer.count(), 1);
        EXPECT_EQ(got->resolved ? got->value : rejected(got->value.get<std::string>()), c.answer) << c.args;
    }
}

// An exception inside a command's task must become a rejection with the text of what(), not a lost
// answer. It is thrown from two places: the lookup of the data directory and the opening of the
// progress channel.
TEST_F(Dispatch, AModelCommandWhoseTaskThrowsIsRejectedWithTheErrorsText) {
    class ThrowingApp : public fake::FakeApp {
    public:
        sonaline::Result<std::filesystem::path> app_data_dir() const override {
            throw std::runtime_error("the data directory cannot be read");
        }
    };
    class ThrowingOpener : public sonaline::ChannelOpener {
    public:
        std::shared_ptr<sonaline::OutputChannel> open_channel(std::uint64_t) override {
            throw std::runtime_error("the page's channel is gone");
        }
    };
    struct Case {
        std::string command;
        std::string args;
        // Chooses which fake throws; the other one works normally, so the text of the answer shows
        // where the task stopped.
        bool app_throws;
        std::string text;
    };
    const Case cases[] = {
        {"installed", "{}", true, "the data directory cannot be read"},
        {"download", R"({"progress":"__CHANNEL__:4"})", true, "the data directory cannot be read"},
        {"download", R"({"progress":"__CHANNEL__:4"})", false, "the page's channel is gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (c.app_throws ? " (app)" : " (channel)"));
        CallAnswer answer;
        std::shared_ptr<const sonaline::AppHandle> app =
            c.app_throws ? std::make_shared<ThrowingApp>() : std::make_shared<fake::FakeApp>();
        // Naming the base type in one branch gives the conditional a common type, to which the
        // pointer to ThrowingOpener then converts.
        std::shared_ptr<sonaline::ChannelOpener> opener =
            c.app_throws ? std::shared_ptr<sonaline::ChannelOpener>(harness.opener) : std::make_shared<ThrowingOpener>();
        // Assembled by hand because both the app and the opener may need replacing. The responder
        // is given the unknown-command text, so the check on the value also shows that the
        // exception's text was used instead.
        sonaline::Call made{c.command, sonaline::parse_arguments_text(c.args).value(), app, opener,
                            answer.responder(sonaline::unknown_command_text(c.command))};
        EXPECT_TRUE(dispatch_command(std::move(made)));
        const auto got = answer.wait();
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->resolved);
        EXPECT_EQ(got->value, c.text);
        EXPECT_EQ(answer.count(), 1);
    }
    // A download that ends by an exception has to give up its claim; if the flag stayed set, it
    // would outlive this test, as it belongs to the whole process.
    EXPECT_FALSE(sonaline::models::DOWNLOADING.load()) << "no claim is left behind";
}

// The cancel flag is global and outlives the fixture. It is cleared before each step so that the
// step itself must set it, and once more at the end so that later tests do not start with a cancel
// pending.
TEST_F(Dispatch, CancelAndWindowCloseSetTheCancelFlag) {
    sonaline::models::CANCEL_DOWNLOAD.store(false);
    EXPECT_EQ(call("cancel_download", "{}"), nullptr);
    EXPECT_TRUE(sonaline::models::CANCEL_DOWNLOAD.load());

    sonaline::models::CANCEL_DOWNLOAD.store(false);
    on_window_event("main", WindowEvent::Destroyed);  // no session: only the flag
    EXPECT_TRUE(sonaline::models::CANCEL_DOWNLOAD.load());
    EXPECT_TRUE(capture().calls().empty());
    sonaline::models::CANCEL_DOWNLOAD.store(false);
}
