// A scripted audio system with the usual desk: a built-in output, a USB
// microphone that is the default input, a headset with both directions.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio_system.h"
#include "log_recorder.h"
#include "scripted_system.h"

namespace ids {
constexpr capture::ObjectID speakers = 10;
constexpr capture::ObjectID usb_mic = 11;
constexpr capture::ObjectID headset = 12;
constexpr capture::ObjectID bluetooth = 13;
}  // namespace ids

class ScriptedTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = LogRecorder::install();
        system = std::make_shared<capture::ScriptedSystem>();
        system->add_device({ids::speakers, "spk", "Speakers", 0, 1, capture::TRANSPORT_BUILT_IN, 0});
        system->add_device({ids::usb_mic, "usbmic", "USB Mic", 1, 0, capture::TRANSPORT_USB, 0});
        system->add_device({ids::headset, "headset", "Headset", 1, 1, capture::TRANSPORT_USB, 0});
        system->set_default_input(ids::usb_mic);
        system->set_default_output(ids::speakers);
        capture::set_audio_system(system);
    }
    void TearDown() override {
        capture::set_audio_system(nullptr);
        capture::set_log_sink(nullptr);
    }

    // One buffer of interleaved audio, every sample `value`.
    static std::vector<float> audio(std::uint32_t frames, std::uint32_t channels, float value) {
        return std::vector<float>(std::size_t(frames) * channels, value);
    }

    std::shared_ptr<LogRecorder> log;
    std::shared_ptr<capture::ScriptedSystem> system;
};
