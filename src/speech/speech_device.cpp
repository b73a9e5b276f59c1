#include "speech_device.h"

#include <ggml-backend.h>

namespace sonaline {

namespace {

DeviceKind kind_of(enum ggml_backend_dev_type type) {
    switch (type) {
        case GGML_BACKEND_DEVICE_TYPE_GPU: return DeviceKind::gpu;
        case GGML_BACKEND_DEVICE_TYPE_IGPU: return DeviceKind::integrated_gpu;
        case GGML_BACKEND_DEVICE_TYPE_CPU: return DeviceKind::cpu;
        default: return DeviceKind::accelerator;
    }
}

}  // namespace

std::vector<ComputeDevice> ggml_compute_devices() {
    std::vector<ComputeDevice> devices;
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        const char* name = ggml_backend_dev_name(device);
        const char* description = ggml_backend_dev_description(device);
        devices.push_back({name ? name : "", description ? description : "", kind_of(ggml_backend_dev_type(device))});
    }
    return devices;
}

std::optional<ComputeDevice> choose_speech_gpu(const std::vector<ComputeDevice>& devices) {
    for (const ComputeDevice& device : devices)
        if (device.kind == DeviceKind::gpu || device.kind == DeviceKind::integrated_gpu) return device;
    return std::nullopt;
}

std::string device_label(const std::optional<ComputeDevice>& gpu) {
    if (!gpu) return "CPU";
    return "GPU " + gpu->name + " (" + gpu->description + ")";
}

}  // namespace sonaline
