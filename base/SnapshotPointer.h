#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/ThreadShards.h"

namespace velto::base {

// A shared pointer that many threads read at once and that is replaced rarely, readable without
// writing a line that other readers write: a plain shared_ptr behind one lock costs every reader
// the lock and the reference count, both shared, and on the flow path that is what stops threads
// from scaling.
//
// Each thread shard keeps a reference of its own (with a reference count of its own) to the value
// in force, tagged with the value's generation. A reader takes its shard's lock, checks the tag
// against the current generation (a line written only by set) and copies the shard's reference;
// when the tag is stale it copies the value under the main lock once and refreshes its shard.
// set() replaces the value and drops every shard's reference before it returns, so afterwards
// only the copies readers still hold keep the old value alive, as with a shared_ptr behind a lock.
// Both locks are short and never held together.
template <class T>
class SnapshotPointer {
 public:
  explicit SnapshotPointer(std::shared_ptr<T> initial = nullptr) : value_(std::move(initial)) {}

  SnapshotPointer(const SnapshotPointer&) = delete;
  SnapshotPointer& operator=(const SnapshotPointer&) = delete;

  std::shared_ptr<T> get() const {
    auto& local = locals_.local();
    auto generation = generation_.load(std::memory_order_acquire);
    {
      std::lock_guard guard(local.lock);
      if (local.generation == generation) return local.pointer;
    }
    return refresh(local);
  }

  void set(std::shared_ptr<T> value) {
    {
      std::lock_guard guard(lock_);
      value_.swap(value);
      generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    locals_.forEach([](Local& local) {
      std::shared_ptr<T> stale;
      std::lock_guard guard(local.lock);
      stale.swap(local.pointer);
      local.generation = kNone;
    });
    // The previous value goes here, outside every lock, unless a reader still holds it.
  }

 private:
  static constexpr std::uint64_t kNone = 0;

  struct Local {
    std::mutex lock;  // guards the two fields below
    std::uint64_t generation = kNone;
    std::shared_ptr<T> pointer;  // shares the value, counting on a block of this shard's own
  };

  std::shared_ptr<T> refresh(Local& local) const {
    std::shared_ptr<T> value;
    std::uint64_t generation;
    {
      std::lock_guard guard(lock_);
      value = value_;
      generation = generation_.load(std::memory_order_relaxed);
    }
    std::shared_ptr<T> own;
    if (value) own = std::shared_ptr<T>(std::make_shared<std::shared_ptr<T>>(value), value.get());
    std::shared_ptr<T> stale = own;
    std::lock_guard guard(local.lock);
    // A set() since the copy above has already swept this shard: leave it empty then.
    if (generation_.load(std::memory_order_acquire) == generation) {
      stale.swap(local.pointer);
      local.generation = generation;
    }
    return own;
  }

  mutable std::mutex lock_;  // guards value_ and orders the changes of generation_
  std::shared_ptr<T> value_;
  alignas(128) std::atomic<std::uint64_t> generation_{kNone + 1};
  mutable ThreadShards<Local> locals_;
};

}  // namespace velto::base
