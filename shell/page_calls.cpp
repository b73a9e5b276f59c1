#include "page_calls.h"

#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "bridge_script.h"
#include "gobject_ptr.h"
#include "page_channel.h"

namespace sonaline::shell {

namespace {

// The page's pending promise. Its GObjects belong to the main thread: the
// last reference is given up there; one that ends elsewhere (the window gone
// and the answer too late to deliver) is left to the process's exit.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : main_thread_(std::this_thread::get_id()),
          reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        if (std::this_thread::get_id() != main_thread_) return;
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }

    void answer(const std::string& text) {
        GObjectPtr<JSCValue> value(jsc_value_new_string(context_, text.c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
    }

private:
    std::thread::id main_thread_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

std::string answer_text(bool ok, const nlohmann::json& value) {
    const nlohmann::json answer{{"ok", ok}, {"value", value}};
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Responder make_responder(const std::shared_ptr<PageQueue>& queue, std::shared_ptr<PendingReply> reply,
                         const std::string& command) {
    // Both answers share one slot, so whichever comes first takes the reply.
    auto slot = std::make_shared<std::pair<std::mutex, std::shared_ptr<PendingReply>>>();
    slot->second = std::move(reply);
    auto answer = [queue, slot](bool ok) {
        return [queue, slot, ok](const nlohmann::json& value) {
            std::shared_ptr<PendingReply> taken;
            {
                std::lock_guard lock(slot->first);
                taken = std::exchange(slot->second, nullptr);
            }
            if (!taken) return;
            // Through the queue even on the main thread, so an answer keeps its
            // place behind the channel messages sent before it. The task takes
            // the only reference: a copy kept here could be the last one and
            // go on this thread after the main thread had run the task.
            queue->post([taken = std::move(taken), text = answer_text(ok, value)] { taken->answer(text); });
        };
    };
    return Responder(answer(true), answer(false), unknown_command_text(command));
}

// JavaScript's length of a string message, read without converting it.
double message_length(JSCValue* message) {
    GObjectPtr<JSCValue> length(jsc_value_object_get_property(message, "length"));
    return jsc_value_is_number(length.get()) ? jsc_value_to_double(length.get()) : 0.0;
}

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto& route = *static_cast<CallRoute*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));

    // Parsed on the main thread, so a huge call would hold up the window and
    // cost many times its size in memory: it is refused before it is read.
    if (jsc_value_is_string(message) && message_length(message) > static_cast<double>(MAX_CALL_LENGTH)) {
        pending->answer(answer_text(false, call_too_large_text()));
        return TRUE;
    }
    GText text(jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr);
    auto parsed = text ? nlohmann::json::parse(text.get(), nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
    if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string()) {
        pending->answer(answer_text(false, "the call is not of the page library's form"));
        return TRUE;
    }
    const std::string command = parsed["command"].get<std::string>();
    CallArguments arguments = nlohmann::json::object();
    if (auto bytes = parsed.find("bytes"); bytes != parsed.end() && bytes->is_array()) {
        std::vector<std::uint8_t> raw;
        for (const auto& b : *bytes) raw.push_back(b.is_number_unsigned() ? static_cast<std::uint8_t>(b.get<unsigned>()) : 0);
        arguments = std::move(raw);
    } else if (auto args = parsed.find("args"); args != parsed.end()) {
        arguments = std::move(*args);
    }

    auto opener = std::make_shared<PageChannelOpener>(route.queue, route.queue->generation());
    Call call{command, std::move(arguments), route.app, std::move(opener),
              make_responder(route.queue, std::move(pending), command)};
    // An unknown name is rejected by the responder the handler lets go; so is
    // a call whose handler throws, since nothing may unwind into GLib.
    try {
        route.handler(std::move(call));
    } catch (...) {
    }
    return TRUE;
}

}  // namespace

std::string call_too_large_text() {
    return "the call is larger than " + std::to_string(MAX_CALL_LENGTH) + " characters and was refused";
}

void route_page_calls(WebKitUserContentManager* manager, CallRoute* route) {
    const std::string signal = std::string("script-message-with-reply-received::") + MESSAGE_HANDLER;
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_call), route);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, MESSAGE_HANDLER, nullptr);
    WebKitUserScript* script = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

}  // namespace sonaline::shell
