#include "platform/linux/MainLoop.h"

#include <pthread.h>

namespace velto::platform {

sigset_t terminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

void blockTerminationSignals() {
  sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int runMainLoop() {
  // Blocking again covers a program that forgot to; sigwait needs the signals blocked.
  blockTerminationSignals();
  sigset_t signals = terminationSignals();
  int received = 0;
  // sigwait fails only for an invalid set; it is not interrupted by other signals.
  sigwait(&signals, &received);
  return received;
}

}  // namespace velto::platform
