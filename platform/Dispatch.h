#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/Clock.h"

namespace velto::platform {

using Task = std::function<void()>;

// A unit of work that can be cancelled until it starts. Cancelling an item that has not started
// guarantees it never runs; an item that is already running finishes. Thread-safe.
class WorkItem {
 public:
  explicit WorkItem(Task task);

  void cancel();
  bool isCancelled() const;

  // Runs the task once, unless it was cancelled first. Called by the queue that owns the item.
  void perform();

 private:
  enum State : int { kPending, kRunning, kFinished, kCancelled };
  std::atomic<int> state_{kPending};
  Task task_;
};

// A repeating timer. Destroying it cancels it.
class Timer {
 public:
  virtual ~Timer() = default;

  // After cancel returns no new firing starts; a firing already running on another thread
  // finishes. Safe to call from the timer's own handler and more than once.
  virtual void cancel() = 0;
};

// A dispatch queue. A serial queue runs its tasks one at a time in submission order; a concurrent
// queue may run several at once. Tasks keep the queue's internals alive until they have run.
class Queue {
 public:
  virtual ~Queue() = default;

  virtual const std::string& label() const = 0;

  // Submits a task and returns at once.
  virtual void async(Task task) = 0;

  // Submits a task and waits until it has run. Calling it from a task running on this same serial
  // queue would deadlock: that is a programming error and aborts with a message.
  virtual void sync(Task task) = 0;

  // Runs the item after `delay`, measured on the uptime clock. The caller keeps the item to
  // cancel it.
  virtual void asyncAfter(std::chrono::nanoseconds delay, std::shared_ptr<WorkItem> item) = 0;

  // Starts a repeating timer on this queue: first firing `first` from now, then every `interval`.
  virtual std::unique_ptr<Timer> scheduleTimer(std::chrono::nanoseconds first,
                                               std::chrono::nanoseconds interval,
                                               Task handler) = 0;

  // True when called from a task that this queue is running.
  virtual bool isCurrent() const = 0;

  std::shared_ptr<WorkItem> asyncAfter(std::chrono::nanoseconds delay, Task task) {
    auto item = std::make_shared<WorkItem>(std::move(task));
    asyncAfter(delay, item);
    return item;
  }
};

// Makes queues and hands out the clock they run on. The real one runs on a process-wide thread
// pool; the virtual one runs everything on the test's thread as the test advances its clock.
class Dispatch {
 public:
  virtual ~Dispatch() = default;

  virtual std::shared_ptr<Queue> makeSerialQueue(std::string label) = 0;
  virtual std::shared_ptr<Queue> makeConcurrentQueue(std::string label) = 0;
  virtual std::shared_ptr<const Clock> clock() const = 0;
};

}  // namespace velto::platform
