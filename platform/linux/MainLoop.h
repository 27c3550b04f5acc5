#pragma once

#include <signal.h>

namespace velto::platform {

// The signals that end a program: SIGTERM (from the service manager) and SIGINT.
sigset_t terminationSignals();

// Blocks the termination signals in the calling thread, and so in every thread it creates later.
// Call it first thing in main, before any thread exists: a signal can then only be taken by
// runMainLoop instead of killing the process wherever it lands.
void blockTerminationSignals();

// Holds the calling (main) thread until a termination signal arrives and returns its number, so
// that the program can stop its provider and exit 0. A signal that arrived earlier is taken at
// once.
int runMainLoop();

}  // namespace velto::platform
