#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/linux/Backend.h"

namespace velto::platform {

// The real dispatch: one thread pool shared by every queue it makes. A serial queue is a strand
// on the pool, so its tasks run one at a time in submission order on whichever pool thread is
// free; a concurrent queue hands its tasks straight to the pool. Delays and timers run on the
// monotonic clock.
//
// `sync` blocks the calling thread, and a task blocked in `sync` holds its pool thread: chains of
// nested `sync` calls from pool tasks must stay shorter than the pool. A task run for `sync` counts
// as running on the waiting task's queues too (`isCurrent`), so `sync` on a serial queue from one
// of its own tasks, directly or through such a chain, aborts instead of deadlocking.
//
// A timer is re-armed only after its handler returns, so its firings never overlap, even on a
// concurrent queue; deadlines it missed while the handler ran late fold into one firing. A
// non-positive interval makes it fire once.
//
// Destroying the dispatch stops the pool and joins its threads; tasks already running finish,
// pending ones are dropped, and a `sync` waiting for one returns without it. Queues and timers
// may outlive the dispatch: their later work never runs.
class AsioDispatch final : public Dispatch {
 public:
  // The number of pool threads when none is given: the machine's cores, at least 2.
  static std::size_t defaultThreadCount();

  // The process-wide dispatch of the programs, created on first use.
  static std::shared_ptr<AsioDispatch> shared();

  // At least 2 threads, so that a task may wait on another queue.
  explicit AsioDispatch(std::size_t threadCount = defaultThreadCount());
  ~AsioDispatch() override;

  AsioDispatch(const AsioDispatch&) = delete;
  AsioDispatch& operator=(const AsioDispatch&) = delete;

  std::shared_ptr<Queue> makeSerialQueue(std::string label) override;
  std::shared_ptr<Queue> makeConcurrentQueue(std::string label) override;
  std::shared_ptr<const Clock> clock() const override;

  // The pool's internals, shared with the queues and timers it made; defined with them.
  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
  std::vector<std::thread> threads_;
};

}  // namespace velto::platform
