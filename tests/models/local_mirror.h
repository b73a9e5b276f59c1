// A real HTTPS server on 127.0.0.1 (mirror_server.py) with a self-signed
// certificate made for the test. curl trusts it only through CURL_CA_BUNDLE,
// which the test process sets so that its curl children inherit it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class LocalMirror {
public:
    // Serves the files under `root`; keeps its certificate, rules and log in `work`.
    LocalMirror(const std::filesystem::path& root, const std::filesystem::path& work);
    ~LocalMirror();
    LocalMirror(const LocalMirror&) = delete;
    LocalMirror& operator=(const LocalMirror&) = delete;

    bool running() const { return port_ > 0; }
    // The base URL of one named mirror, e.g. url("primary").
    std::string url(const std::string& mirror) const;
    // Replaces the per-path behaviour; takes effect from the next request.
    void set_rules(const nlohmann::json& rules);
    // The paths requested so far, in order.
    std::vector<std::string> requests() const;
    void clear_requests();

private:
    std::filesystem::path rules_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The ids of this process's curl children, running or not yet reaped.
std::vector<pid_t> curl_children();
