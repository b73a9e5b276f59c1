// Wrappers of the model commands.
#pragma once

#include "ipc_call.h"

namespace sonaline {

// Hand the whole call to a task on the shared asynchronous runtime and return
// at once; the task takes its own arguments and answers the call itself.
void run_installed(Call& call);
void run_download(Call& call);

void run_cancel_download(Call& call);

}  // namespace sonaline
