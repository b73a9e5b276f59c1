// Turns the page's posted calls into Calls and carries their answers back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "page_queue.h"
#include "shell.h"

namespace sonaline::shell {

// The longest call text the page may post, in JavaScript characters: far
// beyond any real call, which is a few hundred.
inline constexpr std::size_t MAX_CALL_LENGTH = 1024 * 1024;

// The rejection value of a longer call.
std::string call_too_large_text();

struct CallRoute {
    CommandHandler handler;
    std::shared_ptr<const AppHandle> app;
    std::shared_ptr<PageQueue> queue;
};

// Connects `route` (which must outlive `manager`) to the page's message handler.
void route_page_calls(WebKitUserContentManager* manager, CallRoute* route);

}  // namespace sonaline::shell
