#pragma once

#include <functional>
#include <string>

namespace velto::platform {

// The system-wide notification center: payload-free notifications by name, posted by any process
// and delivered to every process that observes the name.
class NotificationCenter {
 public:
  using Callback = std::function<void(const std::string& name)>;

  virtual ~NotificationCenter() = default;

  // Calls `callback` with the name each time any process posts it, on the center's own delivery
  // thread. A registration lasts as long as the center.
  virtual void addObserver(const std::string& name, Callback callback) = 0;

  // Fire-and-forget: there is no result.
  virtual void post(const std::string& name) = 0;
};

}  // namespace velto::platform
