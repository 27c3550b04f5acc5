/*
 * Fans one notification name out to many handlers. observe files a handler under a random token
 * and, for a new name, adds an observer at the center; its callback leads to deliver, which
 * deliverAll also calls directly, without the center. Both tables share one lock, released before
 * the center or a handler is called.
 */
#include "shared/NotificationRegistry.h"

#include <utility>
#include <vector>

namespace velto::shared {

NotificationRegistry::NotificationRegistry(std::shared_ptr<platform::NotificationCenter> center)
    : center_(std::move(center)) {}

platform::Uuid NotificationRegistry::observe(const std::string& name, Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto token = platform::Uuid::random();
  bool firstForName = false;
  {
    std::lock_guard guard(lock_);
    // insert reports true to just one caller per name, even when two threads race, so one of them
    // registers. The handler is filed under the same lock, before that registration, so a delivery
    // arriving at once finds it.
    firstForName = observedNames_.insert(name).second;
    handlers_[name][token] = std::move(shared);
  }
  if (firstForName) {
    center_->addObserver(name, [weak = weak_from_this()](const std::string& delivered) {
      if (auto self = weak.lock()) self->deliver(delivered);
    });
  }
  return token;
}

void NotificationRegistry::removeObserver(const std::string& name, const platform::Uuid& token) {
  // Declared before the guard: the handler is destroyed after the lock is released, as its
  // captures may own a component that removes observers when it goes.
  SharedHandler removed;
  std::lock_guard guard(lock_);
  auto found = handlers_.find(name);
  if (found == handlers_.end()) return;
  auto entry = found->second.find(token);
  if (entry == found->second.end()) return;
  removed = std::move(entry->second);
  found->second.erase(entry);
}

void NotificationRegistry::post(const std::string& name) { center_->post(name); }

void NotificationRegistry::deliverAll() {
  std::vector<std::string> names;
  {
    std::lock_guard guard(lock_);
    names.assign(observedNames_.begin(), observedNames_.end());
  }
  for (const auto& name : names) deliver(name);
}

void NotificationRegistry::deliver(const std::string& name) {
  if (name.empty()) return;
  std::vector<SharedHandler> handlers;
  {
    std::lock_guard guard(lock_);
    auto found = handlers_.find(name);
    if (found == handlers_.end()) return;
    handlers.reserve(found->second.size());
    // Copying the shared pointer keeps the handler alive through its call, even if its token is
    // removed meanwhile.
    for (const auto& entry : found->second) handlers.push_back(entry.second);
  }
  for (const auto& handler : handlers) (*handler)();
}

}  // namespace velto::shared
