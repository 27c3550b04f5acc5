#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace velto::shared {

// A value that readers copy and a reload replaces in one step. It is held as a pointer to an
// immutable value, so the lock is held only for a pointer copy or swap: a reader keeps the value it
// got for as long as it needs, and the old value is freed outside the lock.
template <class T>
class GuardedValue {
 public:
  explicit GuardedValue(std::shared_ptr<const T> initial = std::make_shared<const T>())
      : value_(std::move(initial)) {}

  std::shared_ptr<const T> get() const {
    std::lock_guard guard(lock_);
    return value_;
  }

  void set(std::shared_ptr<const T> value) {
    {
      std::lock_guard guard(lock_);
      value_.swap(value);
    }
  }

  void set(T value) { set(std::make_shared<const T>(std::move(value))); }

 private:
  mutable std::mutex lock_;  // guards value_
  std::shared_ptr<const T> value_;
};

}  // namespace velto::shared
