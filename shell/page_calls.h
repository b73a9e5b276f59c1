// Turns the page's posted calls into Calls and carries their answers back.
#pragma once

#include <memory>

#include <webkit2/webkit2.h>

#include "page_queue.h"
#include "shell.h"

namespace sonaline::shell {

struct CallRoute {
    CommandHandler handler;
    std::shared_ptr<const AppHandle> app;
    std::shared_ptr<PageQueue> queue;
};

// Connects `route` (which must outlive `manager`) to the page's message handler.
void route_page_calls(WebKitUserContentManager* manager, CallRoute* route);

}  // namespace sonaline::shell
