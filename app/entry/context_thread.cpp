#include "context_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace sonaline {

namespace {

struct Job {
    const std::function<shell::Context()>* body;
    std::optional<shell::Context> context;
};

void* run_job(void* data) {
    auto& job = *static_cast<Job*>(data);
    pthread_setname_np(pthread_self(), CONTEXT_THREAD_NAME);
    try {
        job.context.emplace((*job.body)());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n", e.what());
        std::fflush(stderr);
        _exit(101);
    } catch (...) {
        std::fputs("the generated application context failed during creation\n", stderr);
        std::fflush(stderr);
        _exit(101);
    }
    return nullptr;
}

Error thread_error(int code) { return Error{std::string("unable to create thread with 8MiB stack: ") + std::strerror(code)}; }

}  // namespace

Result<shell::Context> build_context_on_thread(const std::function<shell::Context()>& body, std::size_t stack_size) {
    pthread_attr_t attributes;
    if (int rc = pthread_attr_init(&attributes)) return thread_error(rc);
    Job job{&body, std::nullopt};
    pthread_t thread;
    int rc = pthread_attr_setstacksize(&attributes, stack_size);
    if (rc == 0) rc = pthread_create(&thread, &attributes, run_job, &job);
    pthread_attr_destroy(&attributes);
    if (rc) return thread_error(rc);
    pthread_join(thread, nullptr);
    return std::move(*job.context);
}

}  // namespace sonaline
