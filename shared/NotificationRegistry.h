#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/NotificationCenter.h"
#include "platform/Uuid.h"

namespace velto::shared {

// The process's handlers of system-wide notifications. Any number of components observe a name
// and stop observing it again; the registry registers with the notification center once per name
// and never undoes that (the center cannot), so handlers come and go at no cost to the center.
//
// observe, removeObserver and deliveries may run on any threads at once. Handlers run on the
// center's delivery thread, outside the registry's lock, so a handler may observe or remove
// observers itself; a handler added during a delivery is not called for it, and one removed during
// a delivery may still be called once for it. Handlers must return quickly: in this system they
// only submit a task to their own queue.
//
// Create it with std::make_shared: the center's callback holds the registry weakly and does
// nothing once it is gone.
class NotificationRegistry : public std::enable_shared_from_this<NotificationRegistry> {
 public:
  using Handler = std::function<void()>;

  explicit NotificationRegistry(std::shared_ptr<platform::NotificationCenter> center);

  NotificationRegistry(const NotificationRegistry&) = delete;
  NotificationRegistry& operator=(const NotificationRegistry&) = delete;

  // Calls `handler` once for every delivery of `name` until the returned token is removed.
  platform::Uuid observe(const std::string& name, Handler handler);

  // Removing a token that is not registered does nothing.
  void removeObserver(const std::string& name, const platform::Uuid& token);

  // Fire-and-forget. Post only after the file that the name announces has been written.
  void post(const std::string& name);

  // Calls the handlers of every observed name once, on the calling thread, as if each name had
  // been posted: every observer looks at its files again.
  void deliverAll();

 private:
  using SharedHandler = std::shared_ptr<const Handler>;

  void deliver(const std::string& name);

  const std::shared_ptr<platform::NotificationCenter> center_;
  std::mutex lock_;  // guards the two tables below
  // Names registered with the center; never removed.
  std::unordered_set<std::string> observedNames_;
  // An inner table may become empty and stays in place.
  std::unordered_map<std::string, std::unordered_map<platform::Uuid, SharedHandler>> handlers_;
};

}  // namespace velto::shared
