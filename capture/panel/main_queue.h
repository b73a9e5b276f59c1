// One first-in first-out queue of work for the thread that runs the GTK main
// loop (the default main context). Any thread may post; the work runs later,
// one item per dispatch, strictly in the order of the posts, and below GTK's
// resize and redraw, so a stream of posts never keeps a window from painting.
#pragma once

#include <gdk/gdk.h>

#include <functional>

namespace sonaline::panel {

// Just below GTK's redraw (and so its resize): at the default priority a
// steady stream of items would run ahead of every paint.
inline constexpr int MAIN_QUEUE_PRIORITY = GDK_PRIORITY_REDRAW + 10;

// Returns at once; never waits for the main thread.
void post_to_main(std::function<void()> work);

// Like post_to_main, for an update that a newer one makes obsolete (the
// newest update gives the same result as all of them in turn): when the last
// item still waiting is an update, the new one takes its place, so a backlog
// of updates costs one. An older update never runs after a newer one, and
// other work keeps its place between them.
void post_update_to_main(std::function<void()> update);

}  // namespace sonaline::panel
