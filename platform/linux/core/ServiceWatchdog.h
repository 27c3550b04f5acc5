#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/linux/Backend.h"

namespace velto::platform {

// Shows the service manager that the program still works. Every half watchdog interval a tick on
// one of the dispatch's serial queues sends a probe through each of the program's working loops;
// once every loop has run its probe, `ping` is called (from the loop that ran the last one). A
// loop that is stuck, or a dispatch that runs nothing, holds its ping, so the pings stop and the
// manager acts. A loop never has more than one probe waiting: a tick that finds the last round
// unfinished sends nothing.
class ServiceWatchdog {
 public:
  // Runs a task on one working loop, some time later.
  using Loop = std::function<void(Task)>;

  ServiceWatchdog(Dispatch& dispatch, std::chrono::microseconds interval, std::vector<Loop> loops,
                  Task ping);
  // No ping starts after this returns, not even for a probe that a loop runs later; one already
  // running may finish.
  ~ServiceWatchdog();

  ServiceWatchdog(const ServiceWatchdog&) = delete;
  ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

 private:
  struct Round;

  std::shared_ptr<Round> round_;
  std::shared_ptr<Queue> queue_;
  std::unique_ptr<Timer> timer_;
};

}  // namespace velto::platform
