#include "shell.h"

#include "run_window.h"

namespace sonaline::shell {

Builder::Builder()
    : handler_([](Call) { return false; }), app_(std::make_shared<DesktopAppHandle>()) {}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

// Listeners add up and keep their order, while the other setters replace.
Builder& Builder::on_window_event(WindowEventListener listener) {
    listeners_.push_back(std::move(listener));
    return *this;
}

Builder& Builder::app_handle(std::shared_ptr<const AppHandle> app) {
    app_ = std::move(app);
    return *this;
}

Builder& Builder::on_display_lost(std::function<void()> handler) {
    display_lost_ = std::move(handler);
    return *this;
}

Result<void> Builder::run(Context context) && {
    return run_window(std::move(context), std::move(handler_), std::move(listeners_), std::move(app_),
                      std::move(display_lost_));
}

}  // namespace sonaline::shell
