// Every pipeline test starts and ends with no session, a clean scripted
// capture module and the scripted transcriber registered.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fake_app.h"
#include "fake_capture.h"
#include "recording_channel.h"
#include "scripted_speech.h"
#include "session.h"
#include "session_commands.h"

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::FakeCapture::instance().reset();
        fake::ScriptedSpeech::instance().install();
    }
    void TearDown() override {
        sonaline::stop();
        speech().set_gate(true);
        speech().set_load_gate(true);
        EXPECT_TRUE(speech().wait_all_ended());
        EXPECT_TRUE(fake::FakeCapture::instance().violations().empty());
        fake::FakeCapture::instance().reset();
    }

    fake::FakeCapture& capture() { return fake::FakeCapture::instance(); }
    fake::ScriptedSpeech& speech() { return fake::ScriptedSpeech::instance(); }

    std::shared_ptr<fake::RecordingChannel> start_session(std::uint64_t id, bool cc = false,
                                                          sonaline::Languages pair = {}) {
        auto channel = std::make_shared<fake::RecordingChannel>();
        const bool started = sonaline::start(app, cc, id, pair, channel).ok();
        EXPECT_TRUE(started);
        if (started) speech().note_launch();
        return channel;
    }

    fake::FakeApp app;
};

// Waits (bounded) until the session is gone, as a failing worker leaves it.
inline bool wait_no_session() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sonaline::SESSION.lock().slot()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// n frames of 320 samples, all of one value.
inline std::vector<float> frames(std::size_t n, float value) { return std::vector<float>(n * 320, value); }

inline std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
