#include "run_window.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "asset_scheme.h"
#include "context_menu.h"
#include "display_loss.h"
#include "display_probe.h"
#include "gobject_ptr.h"
#include "page_calls.h"
#include "problem_recorder.h"
#include "window_icon.h"

namespace sonaline::shell {

namespace {

// Everything the signal handlers reach; lives on run_window's stack for the
// whole event loop.
struct RunningApp {
    const Context* context = nullptr;
    std::vector<WindowEventListener> listeners;
    AssetServer assets;
    CallRoute calls;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string origin;  // "<scheme>://localhost"
    std::function<void()> display_lost;

    void emit(WindowEvent event) const {
        // Each listener runs even if one before it throws; nothing may unwind into GTK.
        for (const auto& listener : listeners) {
            try {
                listener(context->config.window.label, event);
            } catch (...) {
            }
        }
    }
};

// The slash ends the host name; without it, a host that merely begins with "localhost" would
// match. A null URI counts as foreign.
bool is_own_page(const RunningApp& app, const char* uri) {
    return uri && std::string_view(uri).starts_with(app.origin + "/");
}

// The window shows the embedded page only: navigations elsewhere and new
// windows are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    const auto& app = *static_cast<RunningApp*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!is_own_page(app, uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // FALSE leaves the decision to WebKit's default, for own pages and for response decisions
    // alike.
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& app = *static_cast<RunningApp*>(data);
    // The new document replaces the old one at commit, so channels of the earlier page go dead
    // here. The queue starts at generation 0: the first page gets 1, a reload 2.
    if (event == WEBKIT_LOAD_COMMITTED) app.calls.queue->new_page();
    if (event == WEBKIT_LOAD_FINISHED) app.emit(WindowEvent::PageLoaded);
}

// Hands the session the existing view instead of creating a second one.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<RunningApp*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const auto& config = static_cast<RunningApp*>(data)->context->config;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, config.product_name.c_str());
    webkit_application_info_set_version(info, 0, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// window.close() or a WebDriver session closing the window.
void on_view_close(WebKitWebView*, gpointer data) {
    auto& app = *static_cast<RunningApp*>(data);
    // Destroying the widget directly sends no delete-event, so listeners get Destroyed without a
    // CloseRequested before it.
    if (app.window) gtk_widget_destroy(app.window);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<RunningApp*>(data)->emit(WindowEvent::CloseRequested);
    return FALSE;  // let GTK destroy the window
}

void on_destroy(GtkWidget*, gpointer data) {
    auto& app = *static_cast<RunningApp*>(data);
    // The order matters: the queue closes before listeners hear Destroyed, so a channel send from
    // a listener returns false. Closing also drops the evaluate callback, which holds the raw view
    // pointer.
    app.window = nullptr;
    app.view = nullptr;
    app.calls.queue->close();
    app.emit(WindowEvent::Destroyed);
    gtk_main_quit();
}

// Logout, shutdown or Ctrl-C: the same end as the user closing the window.
gboolean on_end_signal(gpointer data) {
    auto& app = *static_cast<RunningApp*>(data);
    if (app.window) {
        app.emit(WindowEvent::CloseRequested);
        if (app.window) gtk_widget_destroy(app.window);
    }
    return G_SOURCE_CONTINUE;
}

// The window is gone with the display, without a destroy signal: its end is
// reported as one, then the process ends here. GTK cannot be used any more.
[[noreturn]] void on_display_lost(RunningApp& app) {
    app.window = nullptr;
    app.view = nullptr;
    app.calls.queue->close();
    app.emit(WindowEvent::Destroyed);
    if (app.display_lost) {
        try {
            app.display_lost();
        } catch (...) {
        }
    }
    std::fflush(nullptr);
    _exit(1);
}

bool ignored_at_start(int signal_number) {
    struct sigaction current {};
    return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The end signals are delivered through the main loop for as long as it runs.
// One ignored when the program started stays ignored, as nohup and a
// shell's background jobs expect.
class EndSignals {
public:
    explicit EndSignals(RunningApp* app) {
        for (std::size_t i = 0; i < std::size(SIGNALS); ++i)
            if (!ignored_at_start(SIGNALS[i])) ids_[i] = g_unix_signal_add(SIGNALS[i], on_end_signal, app);
    }
    ~EndSignals() {
        for (guint id : ids_)
            if (id) g_source_remove(id);
    }
    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;

private:
    static constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
    guint ids_[std::size(SIGNALS)] = {};
};

// Serves both focus signals and tells them apart by event->in. FALSE lets GTK go on with its own
// focus handling.
gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    static_cast<RunningApp*>(data)->emit(event->in ? WindowEvent::Focused : WindowEvent::Unfocused);
    return FALSE;
}

// Starts with a space so it can be appended to the error text, as in "cannot open display :0". An
// empty variable counts as unset, and DISPLAY wins when both are set.
std::string display_name() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (display && *display) return std::string(" ") + display;
    if (wayland && *wayland) return std::string(" ") + wayland;
    return "";
}

}  // namespace

Result<void> run_window(Context context, CommandHandler handler, std::vector<WindowEventListener> listeners,
                        std::shared_ptr<const AppHandle> app_handle, std::function<void()> display_lost) {
    const AppConfig& config = context.config;
    if (!config.identifier.empty()) g_set_prgname(config.identifier.c_str());
    if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
    if (auto answered = check_display_answers(); !answered) return answered;
    if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open display" + display_name()};

    RunningApp app;
    app.context = &context;
    app.listeners = std::move(listeners);
    app.display_lost = std::move(display_lost);
    DisplayLossWatch display_loss([&app] { on_display_lost(app); });
    EndSignals end_signals(&app);
    app.assets = AssetServer{&context.assets, config.content_security_policy};
    app.calls = CallRoute{std::move(handler), std::move(app_handle), std::make_shared<PageQueue>()};
    app.origin = config.scheme + "://localhost";

    // Nothing of the page is kept on disk: no cache, no storage.
    GObjectPtr<WebKitWebContext> web_context(webkit_web_context_new_ephemeral());
    register_asset_scheme(web_context.get(), config.scheme, &app.assets);
    if (config.allow_automation) {
        webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
        g_signal_connect(web_context.get(), "automation-started", G_CALLBACK(on_automation_started), &app);
    }

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    route_page_calls(content.get(), &app.calls);
    if (config.allow_automation) record_page_problems(content.get());

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

    app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(app.window);
    gtk_window_set_title(window, config.window.title.c_str());
    gtk_window_set_default_size(window, config.window.width, config.window.height);
    if (config.window.min_width > 0 || config.window.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config.window.min_width;
        hints.min_height = config.window.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    set_window_icon(window, context.icon);

    app.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                            "user-content-manager", content.get(), "settings", settings.get(),
                                            "is-controlled-by-automation", config.allow_automation ? TRUE : FALSE,
                                            nullptr));
    app.calls.queue->attach([view = app.view](const std::string& script) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
    g_signal_connect(app.view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
    g_signal_connect(app.view, "load-changed", G_CALLBACK(on_load_changed), &app);
    g_signal_connect(app.view, "close", G_CALLBACK(on_view_close), &app);
    limit_context_menu(app.view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(app.view));

    g_signal_connect(app.window, "delete-event", G_CALLBACK(on_delete), &app);
    g_signal_connect(app.window, "destroy", G_CALLBACK(on_destroy), &app);
    g_signal_connect(app.window, "focus-in-event", G_CALLBACK(on_focus), &app);
    g_signal_connect(app.window, "focus-out-event", G_CALLBACK(on_focus), &app);

    webkit_web_view_load_uri(app.view, (app.origin + "/" + config.window.page).c_str());
    gtk_widget_show_all(app.window);
    gtk_main();

    if (app.window) gtk_widget_destroy(app.window);
    // Release what the last iterations queued (answers dropped with the page).
    for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    return {};
}

}  // namespace sonaline::shell
