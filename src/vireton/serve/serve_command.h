#pragma once
// `vireton serve`: the session built with its trace echoed on standard
// output, the stdin thread and the event writer started, and the command
// loop run until input ends or the client sends "shutdown".

#include "vireton/app/entry.h"

namespace vireton::serve {

// Returns 0 once serve mode has ended and every event has been written;
// a failure to start (workspace, restore checks, session) is thrown.
int run_serve_command(const app::FrontEndContext& context);

}  // namespace vireton::serve
