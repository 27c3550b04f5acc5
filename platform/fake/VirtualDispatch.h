#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Dispatch.h"

namespace velto::platform {

// A clock that moves only when its VirtualDispatch advances. Uptime starts at zero; the wall clock
// starts at a fixed date and moves with uptime until a test sets it.
class VirtualClock final : public Clock {
 public:
  // 2025-01-01T00:00:00Z.
  static std::chrono::system_clock::time_point defaultWallStart();

  explicit VirtualClock(std::chrono::system_clock::time_point wallStart = defaultWallStart());

  std::chrono::nanoseconds uptime() const override;
  std::chrono::system_clock::time_point now() const override;

  // Moves the wall clock to `now` without touching uptime, as when the user sets the date.
  void setWallClock(std::chrono::system_clock::time_point now);

 private:
  friend class VirtualDispatch;
  void setUptime(std::chrono::nanoseconds uptime);

  std::atomic<std::int64_t> uptimeNanoseconds_{0};
  // Wall time at uptime zero, in system_clock ticks.
  std::atomic<std::chrono::system_clock::rep> wallOrigin_;
};

// A dispatch on virtual time for tests. Nothing runs until the test runs it, on the test's own
// thread: `runUntilIdle` runs what is ready, `advance` moves the clock and runs what falls due.
// `async` may be called from any thread; everything else belongs to the test's thread.
//
// Tasks of all queues run in one order, the order of submission, so a concurrent queue behaves
// like a serial one. Delayed items and timer firings run in deadline order (ties in the order
// they were scheduled) with the clock at exactly their deadline; a timer with a non-positive
// interval fires once. `sync` runs the queue's ready tasks and then its own task inline.
//
// Once the dispatch is destroyed, pending work is dropped and queues that outlive it drop new
// work.
class VirtualDispatch final : public Dispatch {
 public:
  explicit VirtualDispatch(
      std::chrono::system_clock::time_point wallStart = VirtualClock::defaultWallStart());
  ~VirtualDispatch() override;

  VirtualDispatch(const VirtualDispatch&) = delete;
  VirtualDispatch& operator=(const VirtualDispatch&) = delete;

  std::shared_ptr<Queue> makeSerialQueue(std::string label) override;
  std::shared_ptr<Queue> makeConcurrentQueue(std::string label) override;
  std::shared_ptr<const Clock> clock() const override;

  std::shared_ptr<VirtualClock> virtualClock() const;
  void setWallClock(std::chrono::system_clock::time_point now);

  // Runs every ready task and every delayed item already due, including those they submit,
  // without moving the clock.
  void runUntilIdle();

  // Moves the clock forward by `duration`, running each delayed item and timer firing that falls
  // due at its deadline and the ready tasks in between. The clock ends at start + `duration`.
  void advance(std::chrono::nanoseconds duration);

  // Ready tasks plus scheduled items and timers that are not cancelled.
  std::size_t pendingTaskCountForTesting() const;
  // The uptime of the earliest scheduled item or timer firing that is not cancelled.
  std::optional<std::chrono::nanoseconds> nextDeadlineForTesting() const;

  struct Core;

 private:
  // Runs one ready task, or else one item due at or before `until`, setting the clock to its
  // deadline. False when there is none.
  bool runOne(std::chrono::nanoseconds until);

  std::shared_ptr<VirtualClock> clock_;
  std::shared_ptr<Core> core_;
  bool running_ = false;
};

}  // namespace velto::platform
