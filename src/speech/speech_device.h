// Which compute device the speech model runs on: the machine's GPU through
// ggml's Vulkan backend where there is one, else the CPU backend; and the
// fall-back to the CPU when the GPU fails to take the model.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result.h"

namespace sonaline {

enum class DeviceKind { cpu, gpu, integrated_gpu, accelerator };

struct ComputeDevice {
    std::string name;         // ggml's, e.g. "Vulkan0"
    std::string description;  // the driver's, e.g. the GPU's product name
    DeviceKind kind;
};

// The devices ggml's backends offer, in its order. ggml-vulkan leaves
// software (CPU-type) Vulkan devices out unless GGML_VK_VISIBLE_DEVICES names
// them, and reports a virtual GPU as a GPU.
std::vector<ComputeDevice> ggml_compute_devices();

// The first discrete or integrated GPU, as whisper.cpp counts them for its
// gpu_device 0; none means the CPU backend. A CPU-type device never counts:
// a software renderer is slower than the CPU backend itself.
std::optional<ComputeDevice> choose_speech_gpu(const std::vector<ComputeDevice>& devices);

// "GPU Vulkan0 (name)" or "CPU".
std::string device_label(const std::optional<ComputeDevice>& gpu);

// Loads with `attempt(gpu)` on the chosen GPU, and when that fails, once more
// with `attempt(std::nullopt)` on the CPU after one line on `err` naming the
// device and the reason; the CPU attempt's error is the one returned.
template <class Loaded, class Attempt>
Result<Loaded> load_on_speech_device(const std::vector<ComputeDevice>& devices, Attempt&& attempt, std::FILE* err) {
    if (std::optional<ComputeDevice> gpu = choose_speech_gpu(devices)) {
        Result<Loaded> on_gpu = attempt(gpu);
        if (on_gpu) return on_gpu;
        std::fprintf(err, "Speech model: the %s could not take it (%s); loading it on the CPU instead\n",
                     device_label(gpu).c_str(), on_gpu.error().c_str());
        std::fflush(err);
    }
    return attempt(std::optional<ComputeDevice>{});
}

}  // namespace sonaline
