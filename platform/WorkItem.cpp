#include "platform/Dispatch.h"

namespace velto::platform {

WorkItem::WorkItem(Task task) : task_(std::move(task)) {}

void WorkItem::cancel() {
  int expected = kPending;
  // Once cancelled, nothing else touches the task, so its captures can go now rather than when
  // the item's deadline passes.
  if (state_.compare_exchange_strong(expected, kCancelled, std::memory_order_acq_rel)) {
    task_ = nullptr;
  }
}

bool WorkItem::isCancelled() const {
  return state_.load(std::memory_order_acquire) == kCancelled;
}

void WorkItem::perform() {
  int expected = kPending;
  if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return;
  task_();
  state_.store(kFinished, std::memory_order_release);
}

}  // namespace velto::platform
