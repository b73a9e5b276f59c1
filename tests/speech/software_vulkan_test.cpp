// whisper.cpp's Vulkan backend run for real, on Mesa's software Vulkan device
// (lavapipe), which the program itself never chooses: each test names it to
// ggml-vulkan through GGML_VK_VISIBLE_DEVICES before ggml first looks for
// devices, so every test runs in a process of its own.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include <vulkan/vulkan.h>

#include "captured_stream.h"
#include "fixture_models.h"
#include "speech_device.h"
#include "whisper_recognizer.h"

namespace sonaline {
namespace {

// Makes the first CPU-type Vulkan device the only one ggml-vulkan offers.
void select_software_device() {
    ASSERT_EQ(std::getenv("GGML_VK_VISIBLE_DEVICES"), nullptr) << "set before the test chose";
    // The loader unloads the driver with each instance, and a leak inside an
    // unloaded driver has no module name to suppress it by: keep it mapped.
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS) << "no Vulkan driver (mesa-vulkan-drivers)";
    std::unique_ptr<VkInstance_T, void (*)(VkInstance)> owned(instance, [](VkInstance i) { vkDestroyInstance(i, nullptr); });
    uint32_t count = 0;
    ASSERT_EQ(vkEnumeratePhysicalDevices(instance, &count, nullptr), VK_SUCCESS);
    std::vector<VkPhysicalDevice> devices(count);
    ASSERT_EQ(vkEnumeratePhysicalDevices(instance, &count, devices.data()), VK_SUCCESS);
    for (uint32_t i = 0; i < count; ++i) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(devices[i], &props);
        if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
            ASSERT_EQ(setenv("GGML_VK_VISIBLE_DEVICES", std::to_string(i).c_str(), 1), 0);
            return;
        }
    }
    FAIL() << "no software Vulkan device among " << count << " (mesa-vulkan-drivers provides lavapipe)";
}

std::string transcribed(WhisperRecognizer& r, std::size_t samples, Language spoken) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> amplitude(-0.3f, 0.3f);
    std::vector<float> audio(samples);
    for (float& s : audio) s = amplitude(random);
    Result<std::string> text = r.transcribe(audio, spoken);
    return text ? text.value() : "error: " + text.error();
}

TEST(SoftwareVulkan, FixtureModelsGiveTheCpuBackendsText) {
    ASSERT_NO_FATAL_FAILURE(select_software_device());
    struct Case {
        const char* fixture;
        Language spoken;
        std::size_t samples;
        std::string text;  // as the CPU backend gives it (WhisperRecognizer's tests)
    };
    const Case cases[] = {
        {"scripted", Language::en, 16000, "hello world"},
        {"scripted", Language::zh, 16000, "hello world"},
        {"scripted-zh", Language::zh, 24000, "你好，世界。"},
        {"silent", Language::en, 8000, ""},
        {"doubtful", Language::en, 8000, "hello world"},
    };
    for (const Case& c : cases) {
        File err(std::tmpfile(), &std::fclose);
        Result<SpeechModel> model = load_whisper(speech_fixture(c.fixture), err.get());
        ASSERT_TRUE(model) << c.fixture << ": " << model.error();
        EXPECT_EQ(model.value().device().rfind("GPU Vulkan0 (llvmpipe", 0), 0u) << model.value().device();
        EXPECT_EQ(read_all(err.get()), "") << c.fixture;
        WhisperRecognizer r(std::move(model).value());
        EXPECT_EQ(transcribed(r, c.samples, c.spoken), c.text) << c.fixture;
    }
}

TEST(SoftwareVulkan, GpuThatCannotAllocateTheModelFallsBackToTheCpu) {
    ASSERT_NO_FATAL_FAILURE(select_software_device());
    // Smaller than the fixture's largest matrix, so the model's buffers fail
    // on the device as they would with too little video memory.
    ASSERT_EQ(setenv("GGML_VK_FORCE_MAX_BUFFER_SIZE", "65536", 1), 0);
    File err(std::tmpfile(), &std::fclose);
    Result<SpeechModel> model = load_whisper(speech_fixture("scripted"), err.get());
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(model.value().device(), "CPU");
    const std::string line = read_all(err.get());
    EXPECT_EQ(line.rfind("Speech model: the GPU Vulkan0 (llvmpipe", 0), 0u) << line;
    EXPECT_NE(line.find(") could not take it ("), std::string::npos) << line;
    EXPECT_NE(line.find("allocation"), std::string::npos) << "the cause: " << line;
    EXPECT_EQ(line.find('\n'), line.size() - std::string("\n").size()) << "one line: " << line;
    EXPECT_NE(line.find("; loading it on the CPU instead\n"), std::string::npos) << line;
    WhisperRecognizer r(std::move(model).value());
    EXPECT_EQ(transcribed(r, 16000, Language::en), "hello world");
}

}  // namespace
}  // namespace sonaline
