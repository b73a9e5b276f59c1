// What an application tells the shell about itself and its one window.
#pragma once

#include <string>

namespace sonaline::shell {

struct WindowConfig {
    std::string label = "main";
    std::string title;
    std::string page = "index.html";  // entry page, relative to the embedded assets' root
    int width = 800;
    int height = 600;
    int min_width = 0;  // 0: no minimum
    int min_height = 0;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;  // program name for the window system, matches the desktop entry
    WindowConfig window;
    // Sent as a response header with every embedded asset; empty sends none.
    std::string content_security_policy;
    // The embedded assets are served at <scheme>://localhost/.
    std::string scheme = "app";
    // Lets a WebDriver session take the window; off unless the program asks.
    bool allow_automation = false;
};

}  // namespace sonaline::shell
