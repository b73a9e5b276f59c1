// Wrappers of the model commands.
#pragma once

#include "ipc_call.h"

namespace sonaline {

// Handed to the asynchronous runtime; they answer the call themselves.
void run_installed(Call& call);
void run_download(Call& call);
void run_cancel_download(Call& call);

void request_download_cancel();

}  // namespace sonaline
