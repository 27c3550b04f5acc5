#pragma once

#include <signal.h>

#include <functional>

#include "platform/linux/Backend.h"

namespace velto::platform {

// The signals the main loop takes: SIGHUP (reload) and every signal that ends a process by
// default and can be sent to it from outside: SIGTERM from the service manager, SIGINT and
// SIGQUIT from the terminal, SIGUSR1/2, the timer and resource-limit signals and the real-time
// signals. Each of them stops the program cleanly; faults (SIGSEGV, SIGBUS, ...) and SIGABRT stay
// fatal.
sigset_t terminationSignals();

// Blocks the signals above in the calling thread, and so in every thread it creates later, and
// ignores SIGPIPE (a write to a closed socket or pipe fails with EPIPE instead). Call it first
// thing in main, before any thread exists: a signal can then only be taken by runMainLoop
// instead of killing the process wherever it lands.
void blockTerminationSignals();

// Holds the calling (main) thread until a signal that stops the program arrives and returns its
// number, so that the program can stop its provider and exit 0. Each SIGHUP calls `reload` (when
// given) and waits on. A signal that arrived earlier is taken at once.
int runMainLoop(const std::function<void()>& reload = {});

}  // namespace velto::platform
