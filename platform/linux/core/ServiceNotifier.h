#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Logger.h"
#include "platform/linux/Backend.h"

namespace velto::platform {

// Tells the service manager how the program is doing: one datagram per state message
// ("READY=1", "STOPPING=1", "WATCHDOG=1") to the socket the manager named. Without an address it
// does nothing. Sending never blocks (a manager that does not read loses messages rather than
// holding the program), and a failure never stops the program: the first of a run of failures
// is logged, and again only after a message has got through. Thread-safe.
class ServiceNotifier {
 public:
  // `address` as ServiceEnvironment::notifySocket gives it; failures go to `logger`.
  ServiceNotifier(std::optional<std::string> address, Logger logger);
  ~ServiceNotifier();

  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool enabled() const { return address_.has_value(); }

  void notify(std::string_view state);

 private:
  std::optional<std::string> address_;
  int fd_ = -1;
  std::atomic<bool> failing_{false};
  Logger logger_;
};

}  // namespace velto::platform
