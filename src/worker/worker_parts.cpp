#include "worker_parts.h"

#include <mutex>
#include <optional>

namespace sonaline {

namespace {

struct Installed {
    std::mutex mutex;
    std::optional<WorkerParts> parts;
};

Installed& installed() {
    static Installed instance;
    return instance;
}

}  // namespace

WorkerParts worker_parts() {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    if (!slot.parts) slot.parts = real_worker_parts();
    return *slot.parts;
}

void set_worker_parts(WorkerParts parts) {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    slot.parts = std::move(parts);
}

}  // namespace sonaline
