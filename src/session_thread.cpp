/*
 * Keeps one process-wide thread body behind a mutex. Readers get a copy, so they can run it
 * without holding the lock, and a later registration does not affect them.
 */
#include "session_thread.h"

#include <mutex>

namespace sonaline {

namespace {

struct Registration {
    std::mutex mutex;
    SessionThreadBody body;
};

Registration& registration() {
    static Registration instance;
    return instance;
}

}  // namespace

void set_session_thread_body(SessionThreadBody body) {
    auto& reg = registration();
    std::lock_guard lock(reg.mutex);
    reg.body = std::move(body);
}

SessionThreadBody session_thread_body() {
    auto& reg = registration();
    std::lock_guard lock(reg.mutex);
    return reg.body;
}

}  // namespace sonaline
