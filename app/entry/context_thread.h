// Builds a value on a new thread with a chosen stack size and waits for it.
#pragma once

#include <cstddef>
#include <functional>

#include "context.h"
#include "result.h"

namespace sonaline {

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
inline constexpr const char* CONTEXT_THREAD_NAME = "app-context";

// An error ("unable to create thread with 8MiB stack: <reason>") when the
// thread cannot be made. If `body` throws, the one line saying so goes to
// standard error and the process ends at once with status 101.
Result<shell::Context> build_context_on_thread(const std::function<shell::Context()>& body,
                                               std::size_t stack_size = CONTEXT_THREAD_STACK);

}  // namespace sonaline
