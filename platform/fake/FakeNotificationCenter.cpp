/*
 * Keeps callbacks and post counts in two tables under one lock. A post counts itself first, so it
 * is counted even with no observer, then calls a copy of the name's callbacks.
 */
#include "platform/fake/FakeNotificationCenter.h"

#include <utility>

namespace velto::platform {

void FakeNotificationCenter::addObserver(const std::string& name, Callback callback) {
  std::lock_guard guard(lock_);
  callbacks_[name].push_back(std::move(callback));
}

void FakeNotificationCenter::post(const std::string& name) {
  std::vector<Callback> callbacks;
  {
    std::lock_guard guard(lock_);
    ++posts_[name];
    auto found = callbacks_.find(name);
    // The copy keeps the loop below valid when a callback registers another for this name; the
    // newcomer is first called by the next post.
    if (found != callbacks_.end()) callbacks = found->second;
  }
  for (const auto& callback : callbacks) callback(name);
}

std::size_t FakeNotificationCenter::registrationCountForTesting(const std::string& name) const {
  std::lock_guard guard(lock_);
  auto found = callbacks_.find(name);
  return found == callbacks_.end() ? 0 : found->second.size();
}

std::size_t FakeNotificationCenter::postCountForTesting(const std::string& name) const {
  std::lock_guard guard(lock_);
  auto found = posts_.find(name);
  return found == posts_.end() ? 0 : found->second;
}

}  // namespace velto::platform
