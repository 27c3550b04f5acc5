/*
 * Runs the work of all queues on the thread that advances the clock. Queues put ready tasks and
 * scheduled items into a Core they share with the dispatch, and advance calls runOne until nothing
 * is ready or due. A ready task goes before any scheduled item, so work submitted by an item runs
 * before the clock moves on. Tasks run with the Core's mutex released, because they may submit
 * more work. The Core outlives the dispatch while a queue holds it, and its closed flag makes it
 * refuse work from then on.
 */
#include "platform/fake/VirtualDispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace velto::platform {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

system_clock::time_point VirtualClock::defaultWallStart() {
  return std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
}

VirtualClock::VirtualClock(system_clock::time_point wallStart)
    : wallOrigin_(wallStart.time_since_epoch().count()) {}

nanoseconds VirtualClock::uptime() const { return nanoseconds(uptimeNanoseconds_.load()); }

system_clock::time_point VirtualClock::now() const {
  return system_clock::time_point(system_clock::duration(wallOrigin_.load())) +
         std::chrono::duration_cast<system_clock::duration>(uptime());
}

void VirtualClock::setWallClock(system_clock::time_point now) {
  // Stores the wall time minus uptime, so now can add uptime back: setting 12:00:00 at an uptime
  // of 5 s stores 11:59:55, and at 8 s now returns 12:00:03.
  wallOrigin_.store((now - std::chrono::duration_cast<system_clock::duration>(uptime()))
                        .time_since_epoch()
                        .count());
}

void VirtualClock::setUptime(nanoseconds uptime) { uptimeNanoseconds_.store(uptime.count()); }

struct VirtualDispatch::Core {
  struct Ready {
    std::uint64_t queueId;
    Task task;
  };
  // Shared by the timer's handle and its scheduled entry, so cancelling through the handle reaches
  // an entry already in the table.
  struct TimerState {
    TimerState(nanoseconds interval, Task handler)
        : interval(interval), handler(std::move(handler)) {}
    std::atomic<bool> cancelled{false};
    const nanoseconds interval;
    const Task handler;
  };
  // A delayed item or the next firing of a timer: exactly one of the two is set.
  struct Scheduled {
    std::uint64_t queueId;
    std::shared_ptr<WorkItem> item;
    std::shared_ptr<TimerState> timer;

    bool isCancelled() const { return item ? item->isCancelled() : timer->cancelled.load(); }
  };
  // Deadline, then the order of scheduling.
  using Key = std::pair<nanoseconds, std::uint64_t>;

  explicit Core(std::shared_ptr<VirtualClock> clock) : clock(std::move(clock)) {}

  void submit(Ready ready) {
    std::lock_guard lock(mutex);
    // When closed, the task is destroyed with the parameter, after the lock is released.
    if (!closed) readyTasks.push_back(std::move(ready));
  }

  void scheduleAt(nanoseconds deadline, Scheduled scheduled) {
    std::lock_guard lock(mutex);
    // The counter makes every key unique, so emplace keeps both of two items due at 5 ms, as {5
    // ms, 0} and {5 ms, 1}.
    if (!closed) scheduledItems.emplace(Key{deadline, nextOrder++}, std::move(scheduled));
  }

  // Removes the ready tasks of one queue, in order.
  std::vector<Ready> takeReady(std::uint64_t queueId) {
    std::vector<Ready> taken;
    std::lock_guard lock(mutex);
    // The stable partition keeps the order on both sides: from tasks of queues 1, 2, 1, 2, taking
    // queue 1 returns its two in order and leaves the two of queue 2 in theirs.
    auto kept = std::stable_partition(readyTasks.begin(), readyTasks.end(),
                                      [&](const Ready& ready) { return ready.queueId != queueId; });
    std::move(kept, readyTasks.end(), std::back_inserter(taken));
    readyTasks.erase(kept, readyTasks.end());
    return taken;
  }

  const std::shared_ptr<VirtualClock> clock;
  mutable std::mutex mutex;
  bool closed = false;  // guarded by mutex, like the two containers
  std::deque<Ready> readyTasks;
  std::map<Key, Scheduled> scheduledItems;
  std::uint64_t nextOrder = 0;
};

namespace {

using Core = VirtualDispatch::Core;

// Ids are unique across all dispatches in the process, which matters because runningQueues belongs
// to a thread and not to one dispatch.
std::atomic<std::uint64_t> nextQueueId{1};

// The queues whose tasks this thread is running, innermost last; `sync` nests on the same thread.
thread_local std::vector<std::uint64_t> runningQueues;

void runOn(std::uint64_t queueId, const Task& task) {
  runningQueues.push_back(queueId);
  task();
  runningQueues.pop_back();
}

[[noreturn]] void abortWithMessage(const std::string& message) {
  std::fprintf(stderr, "velto: %s\n", message.c_str());
  std::abort();
}

class VirtualTimer final : public Timer {
 public:
  explicit VirtualTimer(std::shared_ptr<Core::TimerState> state) : state_(std::move(state)) {}
  // Dropping the handle stops the timer. Its entry stays in the table until it falls due and is
  // then discarded without a call.
  ~VirtualTimer() override { cancel(); }

  void cancel() override { state_->cancelled.store(true); }

 private:
  std::shared_ptr<Core::TimerState> state_;
};

class VirtualQueue final : public Queue {
 public:
  VirtualQueue(std::shared_ptr<Core> core, std::string label, bool serial)
      : core_(std::move(core)),
        label_(std::move(label)),
        id_(nextQueueId.fetch_add(1)),
        serial_(serial) {}

  const std::string& label() const override { return label_; }

  void async(Task task) override { core_->submit({id_, std::move(task)}); }

  void sync(Task task) override {
    if (serial_ && isCurrent()) {
      abortWithMessage("sync on serial queue \"" + label_ +
                       "\" from a task that queue is running would deadlock");
    }
    // The ready tasks are taken once, up front: anything they submit to this queue waits for
    // runOne and so runs after `task`.
    for (const auto& earlier : core_->takeReady(id_)) runOn(id_, earlier.task);
    runOn(id_, task);
  }

  void asyncAfter(nanoseconds delay, std::shared_ptr<WorkItem> item) override {
    // The delay counts from the clock at the call. During advance(10 ms), an item running at 4 ms
    // that asks for 3 ms more is due at 7 ms and runs within the same advance.
    core_->scheduleAt(core_->clock->uptime() + delay, {id_, std::move(item), nullptr});
  }

  std::unique_ptr<Timer> scheduleTimer(nanoseconds first, nanoseconds interval,
                                       Task handler) override {
    auto state = std::make_shared<Core::TimerState>(interval, std::move(handler));
    core_->scheduleAt(core_->clock->uptime() + first, {id_, nullptr, state});
    return std::make_unique<VirtualTimer>(std::move(state));
  }

  bool isCurrent() const override {
    // Searches every nesting level: if a task of queue A syncs onto B, both are current inside B's
    // task, so a sync back onto a serial A is caught too.
    return std::find(runningQueues.begin(), runningQueues.end(), id_) != runningQueues.end();
  }

 private:
  std::shared_ptr<Core> core_;
  std::string label_;
  std::uint64_t id_;
  bool serial_;
};

}  // namespace

VirtualDispatch::VirtualDispatch(system_clock::time_point wallStart)
    : clock_(std::make_shared<VirtualClock>(wallStart)), core_(std::make_shared<Core>(clock_)) {}

VirtualDispatch::~VirtualDispatch() {
  std::deque<Core::Ready> readyTasks;
  std::map<Core::Key, Core::Scheduled> scheduledItems;
  {
    std::lock_guard lock(core_->mutex);
    // Set in the same locked section as the swaps, so no work can slip in after the tables are
    // emptied.
    core_->closed = true;
    readyTasks.swap(core_->readyTasks);
    scheduledItems.swap(core_->scheduledItems);
  }
  // Destroyed here, unlocked: a dropped task may hold the last reference to a queue.
}

std::shared_ptr<Queue> VirtualDispatch::makeSerialQueue(std::string label) {
  return std::make_shared<VirtualQueue>(core_, std::move(label), true);
}

std::shared_ptr<Queue> VirtualDispatch::makeConcurrentQueue(std::string label) {
  return std::make_shared<VirtualQueue>(core_, std::move(label), false);
}

std::shared_ptr<const Clock> VirtualDispatch::clock() const { return clock_; }

std::shared_ptr<VirtualClock> VirtualDispatch::virtualClock() const { return clock_; }

void VirtualDispatch::setWallClock(system_clock::time_point now) { clock_->setWallClock(now); }

void VirtualDispatch::runUntilIdle() { advance(nanoseconds::zero()); }

void VirtualDispatch::advance(nanoseconds duration) {
  // A nested call could move the clock past the outer call's `until`, and the outer call would
  // then set it back.
  if (running_) abortWithMessage("virtual time cannot be advanced from one of its own tasks");
  if (duration < nanoseconds::zero()) abortWithMessage("virtual time cannot go back");
  running_ = true;
  const auto until = clock_->uptime() + duration;
  // Work that keeps resubmitting itself with no delay keeps this loop from ending.
  while (runOne(until)) {
  }
  // The last item may have been due earlier: with one item at 4 ms, advance(10 ms) reaches this
  // line with the clock still at 4 ms.
  clock_->setUptime(until);
  running_ = false;
}

bool VirtualDispatch::runOne(nanoseconds until) {
  std::unique_lock lock(core_->mutex);
  if (!core_->readyTasks.empty()) {
    auto ready = std::move(core_->readyTasks.front());
    core_->readyTasks.pop_front();
    lock.unlock();
    runOn(ready.queueId, ready.task);
    return true;
  }
  auto first = core_->scheduledItems.begin();
  // The table is sorted by deadline, so if the first entry is due after `until`, the others are
  // too.
  if (first == core_->scheduledItems.end() || first->first.first > until) return false;
  const auto deadline = first->first.first;
  auto scheduled = std::move(first->second);
  // Removed before it runs, since the task may itself change the table.
  core_->scheduledItems.erase(first);
  lock.unlock();

  // An item scheduled in the past runs now: the clock never goes back.
  clock_->setUptime(std::max(deadline, clock_->uptime()));
  if (scheduled.item) {
    runOn(scheduled.queueId, [&] { scheduled.item->perform(); });
  } else if (!scheduled.isCancelled()) {
    runOn(scheduled.queueId, scheduled.timer->handler);
    // Checked again because the handler may have cancelled its own timer.
    if (!scheduled.isCancelled() && scheduled.timer->interval > nanoseconds::zero()) {
      // Counts from the deadline, not the clock: a timer due at -5 ms with a 10 ms interval first
      // runs at uptime 0 and next at 5 ms. Computed before the call, which moves `scheduled` away.
      const auto next = deadline + scheduled.timer->interval;
      core_->scheduleAt(next, std::move(scheduled));
    }
  }
  return true;
}

std::size_t VirtualDispatch::pendingTaskCountForTesting() const {
  std::lock_guard lock(core_->mutex);
  return core_->readyTasks.size() +
         std::count_if(core_->scheduledItems.begin(), core_->scheduledItems.end(),
                       [](const auto& entry) { return !entry.second.isCancelled(); });
}

std::optional<nanoseconds> VirtualDispatch::nextDeadlineForTesting() const {
  std::lock_guard lock(core_->mutex);
  for (const auto& [key, scheduled] : core_->scheduledItems) {
    // The first live entry in key order is the earliest; its deadline may already lie behind the
    // clock if it was scheduled with a negative delay.
    if (!scheduled.isCancelled()) return key.first;
  }
  return std::nullopt;
}

}  // namespace velto::platform
