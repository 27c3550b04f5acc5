/*
 * Drives a dispatcher whose clock moves when the test tells it to, and checks which tasks ran, in
 * what order and at what virtual uptime. Most tests submit tasks from record(), which append a
 * name and the current uptime to runs_, then call advance() or runUntilIdle() and compare runs_
 * with the expected list. Queued work runs inside those calls or a sync(), on the test's own
 * thread, so runs_ needs no lock. Queues and timers all come from one dispatcher and share its
 * clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fake/VirtualDispatch.h"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// What ran, with the virtual uptime it ran at.
struct Ran {
  std::string what;
  nanoseconds at;
  bool operator==(const Ran&) const = default;
};

// Lets a failed comparison print entries such as backstop@35s instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Ran& run) {
  return out << run.what << "@" << std::chrono::duration<double>(run.at).count() << "s";
}

class VirtualDispatchTest : public ::testing::Test {
 protected:
  // The task reads the uptime when it runs, not when it is made. It captures this, so it must not
  // outlive the fixture.
  Task record(std::string what) {
    return [this, what = std::move(what)] { runs_.push_back({what, uptime()}); };
  }
  nanoseconds uptime() const { return dispatch_->clock()->uptime(); }

  // Declared before queue_, whose initializer uses it: members are initialised in declaration
  // order.
  std::shared_ptr<VirtualDispatch> dispatch_ = std::make_shared<VirtualDispatch>();
  std::shared_ptr<Queue> queue_ = dispatch_->makeSerialQueue("com.tunmo.velto.test.virtual");
  std::vector<Ran> runs_;
};

TEST_F(VirtualDispatchTest, TasksWaitForTheTestAndRunInSubmissionOrderAcrossQueues) {
  auto other = dispatch_->makeSerialQueue("com.tunmo.velto.test.other");
  auto concurrent = dispatch_->makeConcurrentQueue("com.tunmo.velto.test.concurrent");
  queue_->async([&] {
    record("a1")();
    // Submitted while the first task runs, when b1, c1 and a2 are already waiting, so b2 comes
    // last; that is also why the count below is 4 and not 5.
    other->async(record("b2"));
  });
  other->async(record("b1"));
  concurrent->async(record("c1"));
  queue_->async(record("a2"));
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(dispatch_->pendingTaskCountForTesting(), 4u);

  dispatch_->runUntilIdle();

  EXPECT_EQ(runs_, (std::vector<Ran>{{"a1", 0s}, {"b1", 0s}, {"c1", 0s}, {"a2", 0s}, {"b2", 0s}}));
  EXPECT_EQ(dispatch_->pendingTaskCountForTesting(), 0u);
}

TEST_F(VirtualDispatchTest, BackstopFiresAtExactlyItsDeadline) {
  queue_->asyncAfter(35s, record("backstop"));
  EXPECT_EQ(dispatch_->nextDeadlineForTesting(), nanoseconds(35s));

  // One millisecond short of the deadline: nothing may run, yet the clock still moves the full
  // distance.
  dispatch_->advance(34999ms);
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(uptime(), 34999ms);

  dispatch_->advance(1ms);
  EXPECT_EQ(runs_, (std::vector<Ran>{{"backstop", 35s}}));
  EXPECT_EQ(dispatch_->nextDeadlineForTesting(), std::nullopt);
}

TEST_F(VirtualDispatchTest, RepeatingTimerFiresAtEachIntervalAndTheClockEndsAtTheTarget) {
  // The handle is kept in a variable because destroying it stops the timer.
  auto timer = queue_->scheduleTimer(5s, 5s, record("tick"));
  // The firings at 5, 10 and 15 s fall inside the 16 s. The next stays on the 5 s grid at 20 s,
  // rather than 16 + 5 = 21 s.
  dispatch_->advance(16s);
  EXPECT_EQ(runs_, (std::vector<Ran>{{"tick", 5s}, {"tick", 10s}, {"tick", 15s}}));
  EXPECT_EQ(uptime(), 16s);
  EXPECT_EQ(dispatch_->nextDeadlineForTesting(), nanoseconds(20s));

  dispatch_->advance(4s);
  EXPECT_EQ(runs_.back(), (Ran{"tick", 20s}));
}

TEST_F(VirtualDispatchTest, TimerWithoutIntervalFiresOnce) {
  auto timer = queue_->scheduleTimer(2s, 0s, record("once"));
  dispatch_->advance(10s);
  EXPECT_EQ(runs_, (std::vector<Ran>{{"once", 2s}}));
}

TEST_F(VirtualDispatchTest, DelayedItemsRunInDeadlineOrderWithTiesInSchedulingOrder) {
  auto other = dispatch_->makeSerialQueue("com.tunmo.velto.test.other");
  queue_->asyncAfter(3s, record("c"));
  other->asyncAfter(1s, record("a"));
  // Ties with c and e at 3 s and runs between them, as scheduled, though it is a timer on another
  // queue. Its next firing, at 13 s, lies past the advance.
  auto timer = other->scheduleTimer(3s, 10s, record("d"));
  queue_->asyncAfter(2s, record("b"));
  queue_->asyncAfter(3s, record("e"));

  dispatch_->advance(5s);

  EXPECT_EQ(runs_, (std::vector<Ran>{{"a", 1s}, {"b", 2s}, {"c", 3s}, {"d", 3s}, {"e", 3s}}));
}

TEST_F(VirtualDispatchTest, WorkScheduledDuringAnAdvanceRunsInItsTurn) {
  queue_->asyncAfter(1s, [&] {
    record("first")();
    queue_->async(record("ready from first"));
    queue_->asyncAfter(500ms, record("nested in the window"));
    // Due at 1 s + 0 s, the same instant as "second", which was scheduled earlier and so goes
    // first. The plain async above needs no deadline and runs before both.
    queue_->asyncAfter(0s, record("nested now"));
    // Due at 1 s + 5 s = 6 s: past the first advance, which ends at 3 s, and exactly at the end of
    // the second.
    queue_->asyncAfter(5s, record("nested beyond"));
  });
  queue_->asyncAfter(1s, record("second"));

  dispatch_->advance(3s);
  EXPECT_EQ(runs_, (std::vector<Ran>{{"first", 1s},
                                     {"ready from first", 1s},
                                     {"second", 1s},
                                     {"nested now", 1s},
                                     {"nested in the window", 1500ms}}));

  dispatch_->advance(3s);
  EXPECT_EQ(runs_.back(), (Ran{"nested beyond", 6s}));
}

TEST_F(VirtualDispatchTest, ItemScheduledInThePastRunsNowWithoutTurningTheClockBack) {
  dispatch_->advance(10s);
  // The deadline would be 10 - 3 = 7 s, already past, so runUntilIdle() runs it without an advance
  // and it sees 10 s.
  queue_->asyncAfter(-3s, record("late"));
  dispatch_->runUntilIdle();
  EXPECT_EQ(runs_, (std::vector<Ran>{{"late", 10s}}));
}

TEST_F(VirtualDispatchTest, CancelledWorkItemNeverRuns) {
  auto cancelled = queue_->asyncAfter(2s, record("cancelled"));
  queue_->asyncAfter(3s, record("kept"));
  // Cancelling takes the item out of the pending count and the next deadline at once, not when its
  // time comes.
  cancelled->cancel();
  EXPECT_EQ(dispatch_->pendingTaskCountForTesting(), 1u);
  EXPECT_EQ(dispatch_->nextDeadlineForTesting(), nanoseconds(3s));

  dispatch_->advance(5s);
  EXPECT_EQ(runs_, (std::vector<Ran>{{"kept", 3s}}));
}

TEST_F(VirtualDispatchTest, TimerStopsFiringOnceCancelledOrDestroyed) {
  struct Case {
    const char* name;
    bool fromHandler;
    std::function<void(std::unique_ptr<Timer>&)> stop;
  };
  const Case cases[] = {
      {"cancel from the test", false, [](auto& timer) { timer->cancel(); }},
      {"cancel from its handler", true, [](auto& timer) { timer->cancel(); }},
      {"destroy from the test", false, [](auto& timer) { timer.reset(); }},
      {"destroy from its handler", true, [](auto& timer) { timer.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualDispatch dispatch;
    auto queue = dispatch.makeSerialQueue("com.tunmo.velto.test.timer");
    int firings = 0;
    // The handler refers to timer before scheduleTimer has assigned it, which works because no
    // firing happens until advance(). In the last case it destroys the timer while it is itself
    // running.
    std::unique_ptr<Timer> timer = queue->scheduleTimer(1s, 1s, [&] {
      // The increment stands left of && so that a firing is counted in every case, whoever stops
      // the timer.
      if (++firings == 2 && c.fromHandler) c.stop(timer);
    });
    // Fires at 1 s and 2 s, so a timer stopped from the test has also fired twice and one expected
    // count serves all cases.
    dispatch.advance(2s);
    if (!c.fromHandler) c.stop(timer);

    dispatch.advance(10s);
    EXPECT_EQ(firings, 2);
    EXPECT_EQ(dispatch.nextDeadlineForTesting(), std::nullopt);
  }
}

TEST_F(VirtualDispatchTest, SyncRunsItsQueuesEarlierTasksThenTheTaskInline) {
  auto other = dispatch_->makeSerialQueue("com.tunmo.velto.test.other");
  queue_->async(record("a1"));
  other->async(record("b1"));
  queue_->async(record("a2"));
  bool onQueue = false;
  queue_->sync([&] {
    record("sync")();
    onQueue = queue_->isCurrent();
  });

  EXPECT_EQ(runs_, (std::vector<Ran>{{"a1", 0s}, {"a2", 0s}, {"sync", 0s}}));
  EXPECT_TRUE(onQueue);
  // The one left is b1: sync drains its own queue and leaves the others waiting.
  EXPECT_EQ(dispatch_->pendingTaskCountForTesting(), 1u);
}

TEST_F(VirtualDispatchTest, IsCurrentOnlyInsideTheQueuesTasks) {
  auto other = dispatch_->makeSerialQueue("com.tunmo.velto.test.other");
  std::vector<bool> seen;
  queue_->async([&] {
    seen.push_back(queue_->isCurrent());
    seen.push_back(other->isCurrent());
    other->sync([&] { seen.push_back(other->isCurrent()); });
  });
  queue_->asyncAfter(1s, [&] { seen.push_back(queue_->isCurrent()); });
  auto timer = queue_->scheduleTimer(2s, 1s, [&] { seen.push_back(queue_->isCurrent()); });
  // Runs the async task at 0 s (three entries), the delayed one at 1 s and the timer at 2 s: five
  // entries in all.
  dispatch_->advance(2s);

  EXPECT_EQ(seen, (std::vector<bool>{true, false, true, true, true}));
  EXPECT_FALSE(queue_->isCurrent());
}

TEST_F(VirtualDispatchTest, SyncOnAConcurrentQueueFromItsOwnTaskRuns) {
  auto concurrent = dispatch_->makeConcurrentQueue("com.tunmo.velto.test.concurrent");
  // On a serial queue this would be a deadlock and abort; a concurrent queue may start the inner
  // task while the outer one is unfinished.
  concurrent->async([&] { concurrent->sync(record("inner")); });
  dispatch_->runUntilIdle();
  EXPECT_EQ(runs_, (std::vector<Ran>{{"inner", 0s}}));
}

TEST(VirtualDispatchDeathTest, MisuseAbortsWithAMessage) {
  // This style runs the test binary afresh for the child process, so the child does not depend on
  // threads or locks the parent had at the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(VirtualDispatch&, Queue&)> misuse;
    // A regular expression searched for in what the child writes to standard error.
    const char* message;
  };
  const Case cases[] = {
      {"sync on a serial queue from its own task",
       [](VirtualDispatch&, Queue& queue) { queue.sync([&] { queue.sync([] {}); }); },
       "sync on serial queue \"com.tunmo.velto.test.self\".*deadlock"},
      {"advance from a task",
       [](VirtualDispatch& dispatch, Queue& queue) {
         // Queuing the task is allowed; the abort comes when runUntilIdle() runs it.
         queue.async([&] { dispatch.advance(1s); });
         dispatch.runUntilIdle();
       },
       "cannot be advanced from one of its own tasks"},
      {"advance backwards", [](VirtualDispatch& dispatch, Queue&) { dispatch.advance(-1s); },
       "cannot go back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          VirtualDispatch dispatch;
          auto queue = dispatch.makeSerialQueue("com.tunmo.velto.test.self");
          c.misuse(dispatch, *queue);
        },
        c.message);
  }
}

TEST_F(VirtualDispatchTest, WallClockStartsAtAFixedDateAndMovesWithUptime) {
  const auto start = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
  EXPECT_EQ(dispatch_->clock()->now(), start);
  dispatch_->advance(90s);
  EXPECT_EQ(dispatch_->clock()->now(), start + 90s);

  const auto later = std::chrono::sys_days{std::chrono::year{2030} / 6 / 15};
  // Moves the date alone: uptime stays at 90 s, and the next advance adds its second to the new
  // date.
  dispatch_->setWallClock(later);
  EXPECT_EQ(dispatch_->clock()->now(), later);
  EXPECT_EQ(uptime(), 90s);
  dispatch_->advance(1s);
  EXPECT_EQ(dispatch_->clock()->now(), later + 1s);

  VirtualDispatch fromOtherDate(later);
  EXPECT_EQ(fromOtherDate.clock()->now(), later);
  EXPECT_EQ(fromOtherDate.clock()->uptime(), 0s);
}

TEST_F(VirtualDispatchTest, AsyncFromOtherThreadsKeepsEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kTasks = 100;
  std::vector<std::pair<int, int>> seen;
  std::vector<std::thread> producers;
  for (int producer = 0; producer < kThreads; ++producer) {
    producers.emplace_back([&, producer] {
      for (int task = 0; task < kTasks; ++task) {
        // The numbers are copied, as the loops have ended by the time the task runs. The vector
        // can be shared without a lock because the producers just submit; the appending happens in
        // runUntilIdle().
        queue_->async([&seen, producer, task] { seen.emplace_back(producer, task); });
      }
    });
  }
  for (auto& producer : producers) producer.join();
  dispatch_->runUntilIdle();

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kTasks));
  std::vector<int> expected(kThreads, 0);
  // Threads may interleave freely. Each slot holds the next number due from its thread: after (2,
  // 0), the next entry of thread 2 must be (2, 1).
  for (const auto& [producer, task] : seen) EXPECT_EQ(task, expected[producer]++);
}

TEST_F(VirtualDispatchTest, DestroyedDispatchReleasesPendingWorkAndDropsLaterWork) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  // Tasks that hold their own queue would otherwise keep each other alive.
  queue_->async([queue = queue_, token] {});
  queue_->asyncAfter(1s, [queue = queue_, token] {});
  auto timer = queue_->scheduleTimer(1s, 1s, [queue = queue_, token] {});
  // From here the pending closures alone own the int, so watch expires when the last of them is
  // destroyed.
  token.reset();
  std::weak_ptr<Queue> queueWatch = queue_;

  dispatch_.reset();
  timer.reset();
  EXPECT_TRUE(watch.expired());

  bool ran = false;
  queue_->async([&] { ran = true; });
  queue_->asyncAfter(0s, [&] { ran = true; });
  // Drops the test's own reference. A closure that had survived the dispatcher would still hold
  // the queue and keep queueWatch from expiring.
  queue_.reset();
  EXPECT_TRUE(queueWatch.expired());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velto::platform
