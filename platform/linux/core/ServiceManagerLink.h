#pragma once

#include <memory>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "platform/linux/Backend.h"
#include "platform/linux/core/ServiceEnvironment.h"
#include "platform/linux/core/ServiceNotifier.h"
#include "platform/linux/core/ServiceWatchdog.h"

namespace velto::platform {

// A daemon's side of its service manager: started by one (NOTIFY_SOCKET, WATCHDOG_USEC,
// JOURNAL_STREAM in its environment) it reports readiness, stop and liveness and logs in the
// journal's form; started from a shell it does none of that. Build it first thing in main,
// before any thread exists (it takes the variables out of the environment).
class ServiceManagerLink {
 public:
  // Values that cannot be used are logged, each once, to `logger`, which also gets the failures
  // to send.
  explicit ServiceManagerLink(Logger logger);
  ~ServiceManagerLink();

  ServiceManagerLink(const ServiceManagerLink&) = delete;
  ServiceManagerLink& operator=(const ServiceManagerLink&) = delete;

  // When the manager asked for a watchdog: pings it every half interval through `loops`, the
  // daemon's working loops besides the dispatch (see ServiceWatchdog). Stop it before the loops go.
  void startWatchdog(Dispatch& dispatch, std::vector<ServiceWatchdog::Loop> loops = {});
  void stopWatchdog();

  // "READY=1": the daemon serves.
  void ready();
  // "STOPPING=1": it has begun to stop; the watchdog stops too.
  void stopping();

 private:
  ServiceEnvironment environment_;
  std::shared_ptr<ServiceNotifier> notifier_;
  std::unique_ptr<ServiceWatchdog> watchdog_;
};

}  // namespace velto::platform
