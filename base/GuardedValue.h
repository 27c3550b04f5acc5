#pragma once

#include <memory>
#include <utility>

#include "base/SnapshotPointer.h"

namespace velto::base {

// A value that readers copy and a reload replaces in one step. It is held as a pointer to an
// immutable value, so a reader keeps the value it got, whole, for as long as it needs, and the old
// value is freed outside any lock. Reading writes nothing that readers on other threads write
// (see SnapshotPointer), so values read on every flow or query cost no shared line.
template <class T>
class GuardedValue {
 public:
  explicit GuardedValue(std::shared_ptr<const T> initial = std::make_shared<const T>())
      : value_(std::move(initial)) {}

  std::shared_ptr<const T> get() const { return value_.get(); }

  void set(std::shared_ptr<const T> value) { value_.set(std::move(value)); }

  void set(T value) { set(std::make_shared<const T>(std::move(value))); }

 private:
  SnapshotPointer<const T> value_;
};

}  // namespace velto::base
