/*
 * Loads ONNX Runtime from a file at run time and creates one environment for the process. A
 * library path is offered first, commit_runtime then loads it and creates the environment, and
 * only after that succeeds may ort_api and ort_env be relied on. The mutex orders offers and
 * commits, while the getters read the atomics without it.
 */
#include "ort_runtime.h"

#include <dlfcn.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>

namespace sonaline::translate {
namespace {

// The three pieces of process-wide state; none is ever undone.
struct Runtime {
    std::mutex mutex;
    std::optional<std::filesystem::path> library;
    std::atomic<const OrtApi*> api{nullptr};
    std::atomic<OrtEnv*> env{nullptr};
};

Runtime& runtime() {
    static Runtime state;
    return state;
}

// True for "1.22" or later; the text looks like "1.23.2".
bool recent_enough(std::string_view version) {
    unsigned major = 0, minor = 0;
    const char* end = version.data() + version.size();
    auto [p, ec] = std::from_chars(version.data(), end, major);
    if (ec != std::errc() || p == end || *p != '.') return false;
    auto [q, ec2] = std::from_chars(p + 1, end, minor);
    if (ec2 != std::errc()) return false;
    // Compared as numbers, so 1.9 counts as older than 1.22.
    return major > 1 || (major == 1 && minor >= 22);
}

struct LibraryCloser {
    void operator()(void* handle) const { dlclose(handle); }
};

}  // namespace

void offer_runtime_library(const std::filesystem::path& library) {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    // The first offer wins; later ones are ignored.
    if (!r.library) r.library = library;
}

Result<void> commit_runtime() {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    if (r.env.load()) return {};
    if (!r.library) return Error{"ONNX Runtime is missing"};
    const std::string path = r.library->string();

    // Already set if an earlier call loaded the library but failed to create the environment, in
    // which case only that step is repeated.
    const OrtApi* api = r.api.load();
    // Held until the API table is in hand; kept loaded for good after that.
    std::unique_ptr<void, LibraryCloser> handle;
    if (!api) {
        // Clears an old error so the text below belongs to this dlopen.
        dlerror();
        handle.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
        if (!handle) {
            const char* why = dlerror();
            return Error{"ONNX Runtime library " + path + " cannot be loaded: " + (why ? why : "unknown error")};
        }
        using GetApiBase = const OrtApiBase* (*)();
        auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle.get(), "OrtGetApiBase"));
        if (!get_base) return Error{"ONNX Runtime library " + path + " has no OrtGetApiBase"};
        const OrtApiBase* base = get_base();
        const char* version = base ? base->GetVersionString() : nullptr;
        if (!version || !recent_enough(version)) {
            // version comes from the library, so the message is built before handle closes it on
            // return.
            return Error{"ONNX Runtime library " + path + " is release " + (version ? version : "unknown") +
                         "; 1.22 or later is needed"};
        }
        api = base->GetApi(ORT_API_VERSION_USED);
        if (!api) {
            return Error{"ONNX Runtime library " + path + " (release " + version + ") offers no C API version 22"};
        }
        handle.release();  // never unloaded
        // Stored before CreateEnv because take_message reaches the API through ort_api, which
        // dereferences this pointer.
        r.api.store(api);
    }
    OrtEnv* env = nullptr;
    if (std::string error = take_message(api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "default", &env)); !error.empty()) {
        return Error{error};
    }
    r.env.store(env);
    return {};
}

const OrtApi& ort_api() { return *runtime().api.load(); }

OrtEnv* ort_env() { return runtime().env.load(); }

// Takes ownership of status and releases it once the message is copied. An empty result means
// success, so a failure with an empty message gets a substitute text.
std::string take_message(OrtStatus* status) {
    if (!status) return {};
    const OrtApi& api = ort_api();
    std::string message = api.GetErrorMessage(status);
    api.ReleaseStatus(status);
    if (message.empty()) message = "ONNX Runtime failed without a message";
    return message;
}

}  // namespace sonaline::translate
