// A tiny application on the shell for the window tests. Its page is the test
// page under page/; its handler answers a few test commands and hands every
// other call to the program's own dispatch_command (with the recording capture
// stand-in and scripted speech), except "download", which runs the real
// download body against a stand-in curl that never finishes.
//
// Records go to the file named by SHELL_TEST_RECORD, one line each:
//   call <command> <arguments JSON>     as the handler received it
//   event <window> <event>              window events
//   capture <call>                      the capture stand-in's calls, at exit
//   download <resolved|rejected> <JSON>
//   exit
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "arguments.h"
#include "async/runtime.h"
#include "desktop_config.h"
#include "dispatch.h"
#include "fake_capture.h"
#include "models/commands.h"
#include "scripted_speech.h"
#include "shell.h"

namespace sonaline::shell {
Assets test_page_files();
}

namespace {

using namespace sonaline;
using nlohmann::json;

class Record {
public:
    explicit Record(const char* path) {
        if (path) out_.open(path, std::ios::app);
    }
    void line(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (!out_) return;
        out_ << text << '\n';
        out_.flush();
    }

private:
    std::mutex mutex_;
    std::ofstream out_;
};

std::string describe(const CallArguments& arguments) {
    if (const auto* value = std::get_if<json>(&arguments)) return value->dump();
    return "bytes:" + std::to_string(std::get<std::vector<std::uint8_t>>(arguments).size());
}

const char* event_name(shell::WindowEvent event) {
    switch (event) {
        case shell::WindowEvent::CloseRequested: return "close-requested";
        case shell::WindowEvent::Destroyed: return "destroyed";
        case shell::WindowEvent::Focused: return "focused";
        case shell::WindowEvent::Unfocused: return "unfocused";
        case shell::WindowEvent::PageLoaded: return "page-loaded";
    }
    return "?";
}

// Threads the handler starts; joined before the program ends.
class Threads {
public:
    void start(std::function<void()> body) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(body));
    }
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// The stand-in download: one small file from a mirror that is never reached.
constexpr std::array<models::ModelFile, 1> TEST_FILES{{
    {"tokenizer.json", 4096, "0000000000000000000000000000000000000000000000000000000000000000"},
}};
constexpr std::array<std::string_view, 1> TEST_MIRRORS{"https://127.0.0.1:9"};

struct DownloadState {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

// Sends `per_thread` messages from each of `threads` threads; the order in
// which the sends happened is what the page must see.
json burst(const std::shared_ptr<OutputChannel>& channel, int threads, int per_thread) {
    std::mutex order_mutex;
    json order = json::array();
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const json message{{"thread", t}, {"n", i}};
                std::lock_guard lock(order_mutex);
                channel->send(message.dump());
                order.push_back(message);
            }
        });
    }
    for (auto& s : senders) s.join();
    return order;
}

}  // namespace

int main() {
    Record record(std::getenv("SHELL_TEST_RECORD"));
    const char* curl = std::getenv("SHELL_TEST_CURL");
    const std::string curl_program = curl ? curl : "/bin/false";
    fake::FakeCapture::instance().set_inputs(std::string(R"([{"uid":"mic-1","name":"Desk Mic","primary":true}])"));
    fake::ScriptedSpeech::instance().install();
    Threads threads;
    DownloadState download;

    const models::ModelSource source{TEST_FILES, TEST_MIRRORS, curl_program};

    shell::Builder builder;
    builder.invoke_handler([&](Call call) -> bool {
        record.line("call " + call.command + " " + describe(call.arguments));
        const json* args = std::get_if<json>(&call.arguments);
        if (call.command == "test_echo") {
            call.responder.resolve(args ? *args : json("bytes:" + describe(call.arguments)));
            return true;
        }
        if (call.command == "test_fail") {
            call.responder.reject(args && args->contains("value") ? (*args)["value"] : json(nullptr));
            return true;
        }
        if (call.command == "test_later") {
            // Answered from another thread after the handler has returned.
            auto value = args ? *args : json(nullptr);
            auto responder = std::make_shared<Responder>(std::move(call.responder));
            threads.start([responder, value] {
                std::this_thread::yield();
                responder->resolve(value);
            });
            return true;
        }
        if (call.command == "test_drop") return true;  // let go unanswered
        if (call.command == "test_throw") throw std::runtime_error("handler failed");
        if (call.command == "test_burst") {
            auto channel = ArgumentReader(call).channel("channel");
            if (!channel) {
                call.responder.reject(channel.error());
                return true;
            }
            const int senders = args->value("threads", 4);
            const int each = args->value("each", 250);
            auto responder = std::make_shared<Responder>(std::move(call.responder));
            threads.start([responder, channel = std::move(channel).value(), senders, each] {
                responder->resolve(burst(channel, senders, each));
            });
            return true;
        }
        if (call.command == "test_send") {
            // {"a": channel, "b": channel, "to": ["a", "b", ...]}: message i,
            // {"n": i}, goes to the channel named by to[i]; sent here on the
            // main thread, so they reach the page in one batch.
            ArgumentReader reader(call);
            auto a = reader.channel("a");
            auto b = reader.channel("b");
            if (!a || !b) {
                call.responder.reject(!a ? a.error() : b.error());
                return true;
            }
            const json to = args->value("to", json::array());
            for (std::size_t i = 0; i < to.size(); ++i)
                (to[i] == "a" ? a.value() : b.value())->send(json{{"n", i}}.dump());
            call.responder.resolve(to.size());
            return true;
        }
        if (call.command == "download") {
            auto progress = ArgumentReader(call).channel("progress");
            if (!progress) {
                call.responder.reject(progress.error());
                return true;
            }
            {
                std::lock_guard lock(download.mutex);
                ++download.running;
            }
            auto finished = [&record, &download](const char* how) {
                return [&record, &download, how](const json& value) {
                    record.line(std::string("download ") + how + " " + value.dump());
                    std::lock_guard lock(download.mutex);
                    --download.running;
                    download.ended.notify_all();
                };
            };
            // The page's answer and the record both, from the one responder.
            auto page = std::make_shared<Responder>(std::move(call.responder));
            Responder reply(
                [page, done = finished("resolved")](const json& v) { done(v); page->resolve(v); },
                [page, done = finished("rejected")](const json& v) { done(v); page->reject(v); });
            models::detail::download(async::shared_runtime(), *call.app, source, std::move(progress).value(),
                                     std::move(reply));
            return true;
        }
        return dispatch_command(std::move(call));
    });
    builder.on_window_event([&](std::string_view window, shell::WindowEvent event) {
        record.line("event " + std::string(window) + " " + event_name(event));
        on_window_event(window, event == shell::WindowEvent::Destroyed ? WindowEvent::Destroyed : WindowEvent::Other);
    });

    shell::AppConfig config;
    config.product_name = "Shell Test";
    config.version = "1.0.0";
    config.identifier = "org.example.shelltest";
    config.window = {"main", "Shell Test", "index.html", 700, 500, 400, 300};
    // The program's own policy, so the page tests check what it ships with.
    config.content_security_policy = CONTENT_SECURITY_POLICY;
    config.scheme = "shelltest";
    config.allow_automation = true;

    static std::vector<unsigned char> pixels(32 * 32 * 4, 0xff);
    auto context = shell::make_context(config, shell::test_page_files(), shell::Icon{32, 32, pixels});
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return 1;
    }
    auto ran = std::move(builder).run(std::move(context).value());
    threads.join();
    {
        // A download still running must end on its own once the window is gone.
        std::unique_lock lock(download.mutex);
        download.ended.wait_for(lock, std::chrono::seconds(30), [&] { return download.running == 0; });
    }
    for (const auto& call : fake::FakeCapture::instance().calls()) record.line("capture " + call);
    record.line("exit");
    if (!ran) {
        std::fprintf(stderr, "desktop runtime: %s\n", ran.error().c_str());
        return 101;
    }
    return 0;
}
