// Wrappers of the synchronous commands: take the arguments in their fixed
// order, run the body on the calling thread, answer the call.
#pragma once

#include "ipc_call.h"

namespace sonaline {

void run_start(Call& call);
void run_stop(Call& call);
void run_source(Call& call);
void run_languages(Call& call);
void run_overlay(Call& call);
void run_inputs(Call& call);

}  // namespace sonaline
