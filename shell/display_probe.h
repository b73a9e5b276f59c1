// Start-up against an X display that accepts the connection but never
// answers: GTK would wait for its reply for ever.
#pragma once

#include <chrono>

#include "result.h"

namespace sonaline::shell {

inline constexpr std::chrono::seconds DISPLAY_ANSWER_WAIT{10};

// When GTK will use X11 and DISPLAY names a display: an error ("the display
// {} did not answer within {} seconds") when a connection to it gets no
// answer in `bound`. Nothing to report otherwise, a display that cannot be
// reached at all included: gtk_init says so itself.
Result<void> check_display_answers(std::chrono::milliseconds bound = DISPLAY_ANSWER_WAIT);

}  // namespace sonaline::shell
