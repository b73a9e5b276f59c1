// Each download test gets its own stand-in model served by a local HTTPS
// mirror under two names ("primary", "fallback"), an application whose data
// directory lies in a scratch folder, idle download flags and its own runtime.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "support/call_answer.h"
#include "local_mirror.h"
#include "models/catalogue.h"
#include "models/commands.h"
#include "models/download.h"
#include "output_channel.h"
#include "scratch_dir.h"
#include "support/fake_app.h"
#include "test_model.h"

// The page's progress channel: keeps each message and when it came.
class ProgressChannel : public sonaline::OutputChannel {
public:
    bool send(std::string_view json) override {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(json);
        times_.push_back(std::chrono::steady_clock::now());
        return true;
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<std::chrono::steady_clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    // Every message as a number; a message that is not bare decimal digits fails the test.
    std::vector<std::uint64_t> values() const {
        std::vector<std::uint64_t> out;
        for (const auto& m : messages()) {
            EXPECT_TRUE(!m.empty() && m.find_first_not_of("0123456789") == std::string::npos) << m;
            out.push_back(m.empty() ? 0 : std::stoull(m));
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::filesystem::path made(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return dir;
}

class ModelDownload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mirror.running());
        // The flags are process-wide; every test starts from an idle process.
        sonaline::models::DOWNLOADING = false;
        sonaline::models::CANCEL_DOWNLOAD = false;
        app.data = data_dir;
        mirror_urls = {mirror.url("primary"), mirror.url("fallback")};
        mirror_views.assign(mirror_urls.begin(), mirror_urls.end());
    }

    // A download a failed test left running stops at its next poll.
    void TearDown() override { sonaline::models::CANCEL_DOWNLOAD = true; }

    sonaline::models::ModelSource source() const { return {model.files(), mirror_views}; }

    // The download command as the command layer runs it: inside a task.
    CallAnswer start_download(std::shared_ptr<sonaline::OutputChannel> channel) {
        return start_download(std::move(channel), source());
    }
    CallAnswer start_download(std::shared_ptr<sonaline::OutputChannel> channel,
                              sonaline::models::ModelSource with) {
        CallAnswer call;
        runtime.spawn([this, with, channel = std::move(channel), reply = call.responder()]() mutable {
            sonaline::models::detail::download(runtime, app, with, std::move(channel), std::move(reply));
        });
        return call;
    }

    std::string served_path(const std::string& mirror_name, std::size_t file) const {
        return "/" + mirror_name + "/" + std::string(model.files()[file].path);
    }
    bool requested(const std::string& path) const {
        for (const auto& p : mirror.requests())
            if (p == path) return true;
        return false;
    }

    ScratchDir scratch;
    TestModel model{scratch.path() / "served"};
    LocalMirror mirror{model.root(), made(scratch.path() / "mirror")};
    fake::FakeApp app;
    std::filesystem::path data_dir = scratch.path() / "data" / sonaline::APP_IDENTIFIER;
    std::filesystem::path model_dir = data_dir / "models" / "opus-mt-zh-en";
    std::filesystem::path staging = sonaline::models::staging_dir(model_dir);
    std::vector<std::string> mirror_urls;
    std::vector<std::string_view> mirror_views;
    // Last, so that it drains every task before the rest goes away.
    sonaline::async::Runtime runtime;
};
