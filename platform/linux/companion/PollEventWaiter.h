#pragma once

#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/EventWaiter.h"
#include "platform/linux/Backend.h"

namespace velto::platform {

// Waits with poll on an eventfd (notifications handed over by other threads), a signalfd
// (SIGINT, SIGTERM and SIGHUP mean stop, SIGWINCH a new terminal size) and, when asked, the
// standard input. The signals are blocked in the calling thread, which must be the only thread at
// the time (the program's main, before it starts any other), so every later thread inherits the
// mask and the signals reach the signalfd. Destruction restores the mask it found.
class PollEventWaiter final : public EventWaiter {
 public:
  explicit PollEventWaiter(bool watchInput);
  ~PollEventWaiter() override;
  PollEventWaiter(const PollEventWaiter&) = delete;
  PollEventWaiter& operator=(const PollEventWaiter&) = delete;

  Event wait(std::chrono::milliseconds limit) override;
  void notify(const std::string& name) override;

 private:
  const bool watchInput_;
  int wake_ = -1;
  int signals_ = -1;
  sigset_t previousMask_{};
  std::mutex lock_;                   // guards pending_
  std::vector<std::string> pending_;  // each name once, in arrival order
};

}  // namespace velto::platform
