#include "platform/linux/core/MainLoop.h"

#include <pthread.h>

namespace velto::platform {

sigset_t terminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                     SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU, SIGXFSZ})
    sigaddset(&signals, number);
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) sigaddset(&signals, number);
  return signals;
}

void blockTerminationSignals() {
  sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int runMainLoop(const std::function<void()>& reload) {
  // Blocking again covers a program that forgot to; sigwait needs the signals blocked.
  blockTerminationSignals();
  sigset_t signals = terminationSignals();
  for (;;) {
    int received = 0;
    // sigwait fails only for an invalid set; it is not interrupted by other signals.
    sigwait(&signals, &received);
    if (received != SIGHUP) return received;
    if (reload) reload();
  }
}

}  // namespace velto::platform
