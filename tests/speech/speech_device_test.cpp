// The device rule and the fall-back to the CPU, on scripted device lists, and
// the choice ggml's real devices lead to on this machine.
#include "speech_device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "captured_stream.h"
#include "fixture_models.h"
#include "speech_model.h"

namespace sonaline {
namespace {

const ComputeDevice CPU{"CPU", "AMD Ryzen 7 7840U", DeviceKind::cpu};
const ComputeDevice BLAS{"BLAS", "OpenBLAS", DeviceKind::accelerator};
// A software renderer presents itself as a CPU-type device.
const ComputeDevice LAVAPIPE{"Vulkan0", "llvmpipe (LLVM 15.0.6, 256 bits)", DeviceKind::cpu};
const ComputeDevice RADEON{"Vulkan0", "AMD Radeon 780M (RADV GFX1103_R1)", DeviceKind::integrated_gpu};
const ComputeDevice GEFORCE{"Vulkan1", "NVIDIA GeForce RTX 4060", DeviceKind::gpu};

TEST(SpeechDevice, OnlyARealGpuIsChosen) {
    struct Case {
        const char* name;
        std::vector<ComputeDevice> devices;
        std::string chosen;  // the label, "CPU" for the CPU backend
    };
    const Case cases[] = {
        {"no Vulkan loader or no device", {CPU, BLAS}, "CPU"},
        {"nothing at all", {}, "CPU"},
        {"software device only", {LAVAPIPE, CPU, BLAS}, "CPU"},
        {"integrated GPU", {RADEON, CPU, BLAS}, "GPU Vulkan0 (AMD Radeon 780M (RADV GFX1103_R1))"},
        {"discrete GPU after the software device", {LAVAPIPE, GEFORCE, CPU}, "GPU Vulkan1 (NVIDIA GeForce RTX 4060)"},
        {"two GPUs: the first, as whisper.cpp's gpu_device 0", {RADEON, GEFORCE, CPU},
         "GPU Vulkan0 (AMD Radeon 780M (RADV GFX1103_R1))"},
    };
    for (const Case& c : cases) EXPECT_EQ(device_label(choose_speech_gpu(c.devices)), c.chosen) << c.name;
}

TEST(SpeechDevice, AFailingGpuFallsBackToTheCpuWithOneLine) {
    struct Case {
        const char* name;
        std::vector<ComputeDevice> devices;
        bool gpu_works, cpu_works;
        std::string result;  // the loaded value or the error
        std::vector<std::string> attempts;
        std::string err;
    };
    const Case cases[] = {
        {"GPU takes it", {RADEON, CPU}, true, true, "GPU Vulkan0 (AMD Radeon 780M (RADV GFX1103_R1))",
         {"GPU Vulkan0 (AMD Radeon 780M (RADV GFX1103_R1))"}, ""},
        {"no GPU: straight to the CPU", {LAVAPIPE, CPU}, true, true, "CPU", {"CPU"}, ""},
        {"GPU fails", {GEFORCE, CPU}, false, true, "CPU", {"GPU Vulkan1 (NVIDIA GeForce RTX 4060)", "CPU"},
         "Speech model: the GPU Vulkan1 (NVIDIA GeForce RTX 4060) could not take it (out of device memory); "
         "loading it on the CPU instead\n"},
        {"both fail: the CPU's error", {GEFORCE, CPU}, false, false, "cpu failed",
         {"GPU Vulkan1 (NVIDIA GeForce RTX 4060)", "CPU"},
         "Speech model: the GPU Vulkan1 (NVIDIA GeForce RTX 4060) could not take it (out of device memory); "
         "loading it on the CPU instead\n"},
        {"no GPU and the CPU fails", {CPU}, true, false, "cpu failed", {"CPU"}, ""},
    };
    for (const Case& c : cases) {
        File err(std::tmpfile(), &std::fclose);
        std::vector<std::string> attempts;
        auto attempt = [&](const std::optional<ComputeDevice>& gpu) -> Result<std::string> {
            attempts.push_back(device_label(gpu));
            if (gpu && !c.gpu_works) return Error{"out of device memory"};
            if (!gpu && !c.cpu_works) return Error{"cpu failed"};
            return device_label(gpu);
        };
        Result<std::string> got = load_on_speech_device<std::string>(c.devices, attempt, err.get());
        EXPECT_EQ(got ? got.value() : got.error(), c.result) << c.name;
        EXPECT_EQ(attempts, c.attempts) << c.name;
        EXPECT_EQ(read_all(err.get()), c.err) << c.name;
    }
}

TEST(SpeechDevice, SoftwareVulkanDeviceIsNeverOfferedAndTheModelLoadsWhereTheRuleSays) {
    // ggml-vulkan offers no CPU-type device unless GGML_VK_VISIBLE_DEVICES
    // names it: on a machine without a GPU (Mesa's lavapipe installed), the
    // CPU backend runs.
    ASSERT_EQ(std::getenv("GGML_VK_VISIBLE_DEVICES"), nullptr);
    const std::vector<ComputeDevice> devices = ggml_compute_devices();
    bool cpu_backend = false;
    for (const ComputeDevice& d : devices) {
        EXPECT_EQ(d.description.find("llvmpipe"), std::string::npos) << d.name << ": " << d.description;
        cpu_backend |= d.kind == DeviceKind::cpu && d.name == "CPU";
    }
    EXPECT_TRUE(cpu_backend);

    File err(std::tmpfile(), &std::fclose);
    Result<SpeechModel> model = load_whisper(speech_fixture("scripted"), err.get());
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(model.value().device(), device_label(choose_speech_gpu(devices)));
    EXPECT_EQ(read_all(err.get()), "");
}

}  // namespace
}  // namespace sonaline
