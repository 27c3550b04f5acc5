#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/NotificationCenter.h"

namespace velto::platform {

// An in-process notification center for unit tests: post calls, on the posting thread, every
// callback registered for the name in this same center, one after the other. Thread-safe;
// callbacks run outside its lock, so they may register or post themselves.
class FakeNotificationCenter : public NotificationCenter {
 public:
  void addObserver(const std::string& name, Callback callback) override;
  void post(const std::string& name) override;

  // How many times addObserver was called for the name.
  std::size_t registrationCountForTesting(const std::string& name) const;

  // How many times post was called for the name, observed or not.
  std::size_t postCountForTesting(const std::string& name) const;

 private:
  mutable std::mutex lock_;  // guards the two tables
  std::unordered_map<std::string, std::vector<Callback>> callbacks_;
  std::unordered_map<std::string, std::size_t> posts_;
};

}  // namespace velto::platform
