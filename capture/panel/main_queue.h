// One first-in first-out queue of work for the thread that runs the GTK main
// loop (the default main context). Any thread may post; the work runs later,
// one item per dispatch, strictly in the order of the posts.
#pragma once

#include <functional>

namespace sonaline::panel {

// Returns at once; never waits for the main thread.
void post_to_main(std::function<void()> work);

}  // namespace sonaline::panel
