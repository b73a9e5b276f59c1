// Feeds arbitrary command names and argument texts to the dispatcher, with
// the scripted capture module behind it. Input: the command name, a newline,
// then the argument text (sent as raw bytes when it is not JSON).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <chrono>

#include "dispatch.h"
#include "session_commands.h"
#include "support/call_harness.h"
#include "support/fake_capture.h"

namespace {

const std::set<std::string_view> KNOWN = {"start",  "stop",   "source",    "languages",      "overlay",
                                          "inputs", "installed", "download", "cancel_download"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fake::CallHarness harness;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    std::string command(input.substr(0, newline));
    const std::string_view text = newline == std::string_view::npos ? "" : input.substr(newline + 1);
    // A download would reach out to the real mirrors; everything else stays local.
    if (command == "download") return 0;

    sonaline::CallArguments arguments = std::vector<std::uint8_t>(text.begin(), text.end());
    if (auto parsed = sonaline::parse_arguments_text(text)) arguments = std::move(parsed).value();

    auto [call, answer] = harness.make(command, std::move(arguments));
    const bool handled = sonaline::dispatch_command(std::move(call));
    // The call is gone by now; an unknown one was rejected when it was let go.
    if (handled != KNOWN.contains(command)) std::abort();
    // "installed" is answered by its task a little later; it must still answer once.
    const auto got = answer.wait(std::chrono::seconds(5));
    if (!got || answer.count() != 1) std::abort();
    if (!handled && got->value != "Command " + command + " not found") std::abort();
    sonaline::stop();
    fake::FakeCapture::instance().reset();
    return 0;
}
