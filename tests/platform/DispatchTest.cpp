/*
 * Exercises AsioDispatch and the queues and timers it makes: task order, mutual exclusion,
 * parallelism, nested sync calls, delays, cancellation and teardown. The fixture builds a fresh
 * dispatch with one serial and one concurrent queue for each test. Tasks report back through
 * Tally, whose mutex also makes what a task wrote before add() visible to the thread that
 * waitFor() releases. Plain variables shared with tasks are therefore touched on the serial queue,
 * or read after such a wait or a sync call. Since tasks often capture locals by reference, a test
 * has to see its tasks finished before it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/core/AsioDispatch.h"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Bounds a wait that would otherwise hang a broken run. A passing test returns as soon as its
// count is reached, so the length costs nothing there.
constexpr auto kDeadline = 10s;

// Counts events from any thread; a test waits for a count with a deadline instead of sleeping.
class Tally {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    // Notified under the lock: the waiter may destroy the tally as soon as it wakes.
    changed_.notify_all();
  }

  // False when the deadline passed first.
  bool waitFor(int count) {
    // Checks the count itself under the lock, so an add() that came before the wait is not missed
    // and a spurious wakeup does not end it. The count never goes down, so several waiters may
    // wait for different values.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class AsioDispatchTest : public ::testing::Test {
 protected:
  // Reads the dispatch's own clock, the one delays are compared with. It needs dispatch_, so it
  // cannot be called once a test has released or moved it.
  nanoseconds uptime() const { return dispatch_->clock()->uptime(); }

  // Declared before the queues because their initialisers use it. Members are destroyed in
  // reverse, so by default the queue handles go before the dispatch.
  std::shared_ptr<AsioDispatch> dispatch_ = std::make_shared<AsioDispatch>(4);
  std::shared_ptr<Queue> serial_ = dispatch_->makeSerialQueue("com.tunmo.velto.test.serial");
  std::shared_ptr<Queue> concurrent_ =
      dispatch_->makeConcurrentQueue("com.tunmo.velto.test.concurrent");
};

TEST_F(AsioDispatchTest, SerialQueueKeepsTheSubmissionOrderOfEachProducer) {
  constexpr int kProducers = 4;
  constexpr int kTasks = 500;
  std::vector<std::pair<int, int>> seen;  // only touched on the queue
  Tally done;
  std::vector<std::thread> producers;
  for (int producer = 0; producer < kProducers; ++producer) {
    // The producer number is captured by value, as the loop changes it while the thread runs. The
    // rest is captured by reference, which the joins and the wait below allow.
    producers.emplace_back([&, producer] {
      for (int task = 0; task < kTasks; ++task) {
        serial_->async([&seen, &done, producer, task] {
          seen.emplace_back(producer, task);
          done.add();
        });
      }
    });
  }
  for (auto& producer : producers) producer.join();

  ASSERT_TRUE(done.waitFor(kProducers * kTasks));
  std::vector<int> expected(kProducers, 0);
  // The producers may interleave in any way, so a separate counter per producer checks that its
  // tasks came as 0, 1, 2 and so on. A task lost, repeated or overtaken breaks the sequence.
  for (const auto& [producer, task] : seen) EXPECT_EQ(task, expected[producer]++);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kTasks));
}

TEST_F(AsioDispatchTest, SerialQueueRunsOneTaskAtATimeWhateverTheWayItCame) {
  std::atomic<int> inFlight{0};
  std::atomic<int> mostInFlight{0};
  std::atomic<int> runs{0};
  auto body = [&] {
    int now = ++inFlight;
    int most = mostInFlight.load();
    // Raises the maximum without a lock. A failed exchange reloads most, and the loop ends once
    // the stored value is at least now, so a smaller value never overwrites a larger one.
    while (now > most && !mostInFlight.compare_exchange_weak(most, now)) {
    }
    // Linger, so that an overlapping task would be seen.
    for (int i = 0; i < 20; ++i) std::this_thread::yield();
    --inFlight;
    ++runs;
  };
  // The timer brings a fourth way onto the queue, competing with async, asyncAfter and sync from
  // three threads.
  auto ticker = serial_->scheduleTimer(0ms, 100us, body);
  constexpr int kRounds = 200;
  std::vector<std::thread> producers;
  for (int producer = 0; producer < 3; ++producer) {
    producers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        serial_->async(body);
        serial_->asyncAfter(0ms, body);
        serial_->sync(body);
      }
    });
  }
  for (auto& producer : producers) producer.join();
  ticker->cancel();
  // Stands behind the delayed items still pending: they were due at once, this one is due 1 ms
  // later. Without the wait, a body could run after the counters it refers to are gone.
  Tally drained;
  serial_->asyncAfter(1ms, [&] { drained.add(); });
  ASSERT_TRUE(drained.waitFor(1));

  EXPECT_EQ(mostInFlight.load(), 1);
  // Three producers, three calls and 200 rounds make 1800 runs. The timer adds an unknown number,
  // hence a lower bound.
  EXPECT_GE(runs.load(), 3 * 3 * kRounds);
}

TEST_F(AsioDispatchTest, ConcurrentQueueRunsTasksInParallel) {
  Tally arrived;
  Tally finished;
  std::atomic<int> metTheOther{0};
  for (int task = 0; task < 2; ++task) {
    concurrent_->async([&] {
      arrived.add();
      // Each task waits for the other's arrival. Run one after the other, the first would sit out
      // the deadline with the count at 1, and metTheOther could not reach 2.
      if (arrived.waitFor(2)) ++metTheOther;
      finished.add();
    });
  }
  ASSERT_TRUE(finished.waitFor(2));
  EXPECT_EQ(metTheOther.load(), 2);
}

TEST_F(AsioDispatchTest, SyncReturnsAfterTheTaskAndTheTasksBeforeIt) {
  std::vector<int> order;
  for (int task = 0; task < 100; ++task) serial_->async([&order, task] { order.push_back(task); });
  // sync takes its place behind the 100 tasks queued before it, so its return proves they have
  // run, and order can be read here without a lock.
  serial_->sync([&order] { order.push_back(-1); });

  ASSERT_EQ(order.size(), 101u);
  for (int task = 0; task < 100; ++task) EXPECT_EQ(order[task], task);
  EXPECT_EQ(order.back(), -1);
}

TEST_F(AsioDispatchTest, SyncNestsAcrossQueuesAndIntoAConcurrentQueue) {
  auto other = dispatch_->makeSerialQueue("com.tunmo.velto.test.other");
  bool ran = false;
  serial_->sync([&] {
    // The concurrent queue is entered again from its own task, which is allowed there; on a serial
    // queue the same nesting aborts, as the death test shows.
    other->sync([&] { concurrent_->sync([&] { concurrent_->sync([&] { ran = true; }); }); });
  });
  EXPECT_TRUE(ran);
}

TEST_F(AsioDispatchTest, IsCurrentOnlyInsideTheQueuesTasksAndTheirSyncCalls) {
  auto other = dispatch_->makeSerialQueue("com.tunmo.velto.test.other");
  std::vector<bool> seen;
  serial_->sync([&] {
    seen.push_back(serial_->isCurrent());
    seen.push_back(other->isCurrent());
    other->sync([&] {
      seen.push_back(other->isCurrent());
      seen.push_back(serial_->isCurrent());
    });
  });
  Tally done;
  serial_->async([&] {
    seen.push_back(serial_->isCurrent());
    done.add();
  });
  ASSERT_TRUE(done.waitFor(1));

  // In order: serial inside its own task, other before it is entered, then both inside the nested
  // call, since the serial task is still waiting there, and last serial from an async task.
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true, true, true}));
  EXPECT_FALSE(serial_->isCurrent());
}

TEST(AsioDispatchDeathTest, SyncOnASerialQueueFromItsOwnTaskAborts) {
  // This style starts the test binary anew for each death test instead of only forking, which
  // matters when threads exist. The dispatch is created inside the statement, so its threads live
  // in the child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(Queue& queue, Queue& other)> scenario;
  };
  const Case cases[] = {
      {"directly", [](Queue& queue, Queue&) { queue.sync([&] { queue.sync([] {}); }); }},
      {"from an async task",
       [](Queue& queue, Queue&) {
         Tally never;
         queue.async([&] { queue.sync([] {}); });
         // Nothing adds to this tally. The wait keeps the child from leaving the scenario and
         // destroying the dispatch before the queued task has reached its sync.
         never.waitFor(1);
       }},
      {"back through a queue it waits on",
       [](Queue& queue, Queue& other) {
         // The caller's queue is not the innermost one here, so comparing with the current queue
         // alone would miss the cycle.
         queue.sync([&] { other.sync([&] { queue.sync([] {}); }); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          AsioDispatch dispatch(2);
          auto queue = dispatch.makeSerialQueue("com.tunmo.velto.test.self");
          auto other = dispatch.makeSerialQueue("com.tunmo.velto.test.other");
          c.scenario(*queue, *other);
        },
        "sync on serial queue \"com.tunmo.velto.test.self\".*deadlock");
  }
}

TEST_F(AsioDispatchTest, DelayedItemRunsOnItsQueueNoEarlierThanItsDelay) {
  // Taken before the item is scheduled, so the measured span can be longer than the delay but not
  // shorter.
  const auto start = uptime();
  nanoseconds ranAt{};
  bool onQueue = false;
  Tally ran;
  serial_->asyncAfter(20ms, [&] {
    ranAt = uptime();
    onQueue = serial_->isCurrent();
    ran.add();
  });
  ASSERT_TRUE(ran.waitFor(1));
  EXPECT_GE(ranAt - start, 20ms);
  EXPECT_TRUE(onQueue);
}

TEST_F(AsioDispatchTest, CancelledDelayedItemNeverRuns) {
  // The queue is held busy until after the cancel, so however late this thread gets to the
  // cancel, the item cannot have started yet.
  std::promise<void> gate;
  // The shared future keeps the closure copyable, which one holding a plain std::future would not
  // be. The task blocks the queue until the promise is set.
  serial_->async([opened = gate.get_future().share()] { opened.wait(); });
  std::atomic<bool> cancelledRan{false};
  Tally laterRan;
  auto cancelled = serial_->asyncAfter(1ms, [&] { cancelledRan = true; });
  serial_->asyncAfter(2ms, [&] { laterRan.add(); });
  cancelled->cancel();
  gate.set_value();

  // The serial queue would have run the earlier item first.
  ASSERT_TRUE(laterRan.waitFor(1));
  EXPECT_FALSE(cancelledRan.load());
  EXPECT_TRUE(cancelled->isCancelled());
}

TEST_F(AsioDispatchTest, TimerKeepsItsCadenceFromTheFirstDeadline) {
  constexpr auto kFirst = 5ms;
  constexpr auto kInterval = 3ms;
  constexpr int kFirings = 5;
  std::vector<nanoseconds> firedAt;  // only touched on the queue
  std::unique_ptr<Timer> timer;
  Tally done;
  const auto start = uptime();
  // Scheduled from inside the queue, so the first firing cannot start until this task ends. By
  // then timer is assigned, which the handler relies on when it cancels.
  serial_->sync([&] {
    timer = serial_->scheduleTimer(kFirst, kInterval, [&] {
      firedAt.push_back(uptime() - start);
      if (firedAt.size() == kFirings) {
        timer->cancel();
        done.add();
      }
    });
  });
  ASSERT_TRUE(done.waitFor(1));

  for (int firing = 0; firing < kFirings; ++firing) {
    // The earliest times are 5, 8, 11, 14 and 17 ms. They count from the first deadline, not from
    // the previous firing, and a late firing is accepted.
    EXPECT_GE(firedAt[firing], kFirst + firing * kInterval) << "firing " << firing;
  }
}

TEST_F(AsioDispatchTest, TimerStopsFiringOnceCancelledOrDestroyed) {
  struct Case {
    const char* name;
    bool fromHandler;
    std::function<void(std::unique_ptr<Timer>&)> stop;
  };
  const Case cases[] = {
      {"cancel from another thread", false, [](auto& timer) { timer->cancel(); }},
      {"cancel from its handler", true, [](auto& timer) { timer->cancel(); }},
      {"cancel twice", false,
       [](auto& timer) {
         timer->cancel();
         timer->cancel();
       }},
      {"destroy from another thread", false, [](auto& timer) { timer.reset(); }},
      {"destroy from its handler", true, [](auto& timer) { timer.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Timer> timer;
    int firings = 0;  // only touched on the queue
    Tally ticks;
    serial_->sync([&] {
      timer = serial_->scheduleTimer(1ms, 1ms, [&] {
        ++firings;
        ticks.add();
        // fromHandler is tested first, so in the other cases the handler never touches timer,
        // which the test thread is then free to cancel or reset. Stopping at exactly 3 lets the
        // check below demand that no fourth firing came.
        if (c.fromHandler && firings == 3) c.stop(timer);
      });
    });
    ASSERT_TRUE(ticks.waitFor(3));
    if (!c.fromHandler) c.stop(timer);

    // A firing that started before the stop finishes before this task.
    int atStop = 0;
    serial_->sync([&] { atStop = firings; });
    Tally later;
    // Leaves room for about fifteen more intervals, in which a timer that was still armed would
    // raise firings above atStop.
    serial_->asyncAfter(15ms, [&] { later.add(); });
    ASSERT_TRUE(later.waitFor(1));
    serial_->sync([&] { EXPECT_EQ(firings, atStop); });
    if (c.fromHandler) {
      EXPECT_EQ(atStop, 3);
    }
    serial_->sync([&] { timer.reset(); });
  }
}

TEST_F(AsioDispatchTest, TimerFiringsNeverOverlapEvenOnAConcurrentQueue) {
  // Shared with the handler: a firing that started before the cancel may outlive this test.
  struct Firings {
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    Tally count;
  };
  // The handler holds its own reference to the counters, so a late firing does not touch the
  // test's stack.
  auto firings = std::make_shared<Firings>();
  // A firing lasts at least 200 us against an interval of 50 us, so several deadlines pass while
  // it runs. The concurrent queue itself would allow the overlap, so the timer has to prevent it.
  auto timer = concurrent_->scheduleTimer(0ms, 50us, [firings] {
    if (++firings->inFlight > 1) firings->overlapped = true;
    // Longer than the interval, so that a firing re-armed too early would overlap.
    const auto until = std::chrono::steady_clock::now() + 200us;
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    --firings->inFlight;
    firings->count.add();
  });
  ASSERT_TRUE(firings->count.waitFor(20));
  timer.reset();
  EXPECT_FALSE(firings->overlapped.load());
}

TEST_F(AsioDispatchTest, TimerWithoutIntervalFiresOnce) {
  int firings = 0;  // only touched on the queue
  // An interval of zero means a single firing, not one repeated without pause. The 20 ms wait
  // gives a second one time to show.
  auto timer = serial_->scheduleTimer(1ms, 0ms, [&] { ++firings; });
  Tally later;
  serial_->asyncAfter(20ms, [&] { later.add(); });
  ASSERT_TRUE(later.waitFor(1));
  serial_->sync([&] { EXPECT_EQ(firings, 1); });
}

TEST_F(AsioDispatchTest, DroppedQueueStillRunsItsPendingTasks) {
  Tally gate;
  Tally started;
  Tally done;
  std::vector<int> order;
  serial_->async([&] {
    started.add();
    gate.waitFor(1);
  });
  for (int task = 0; task < 50; ++task) {
    serial_->async([&order, &done, task] {
      order.push_back(task);
      done.add();
    });
  }
  // Makes sure the first task is running and holding the queue, so all 50 others are still pending
  // when the last handle held by the test is dropped.
  ASSERT_TRUE(started.waitFor(1));
  serial_.reset();
  gate.add();

  ASSERT_TRUE(done.waitFor(50));
  ASSERT_EQ(order.size(), 50u);
  for (int task = 0; task < 50; ++task) EXPECT_EQ(order[task], task);
}

TEST_F(AsioDispatchTest, DestroyedDispatchDropsPendingWorkAndReleasesIt) {
  Tally gate;
  Tally started;
  serial_->async([&] {
    started.add();
    gate.waitFor(1);
  });
  // Three closures hold a copy: a queued task, a delayed item and a timer, the last two an hour
  // away. Once the test's own reference is gone, the weak pointer expires only when all three
  // closures have been destroyed.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  serial_->async([token] {});
  serial_->asyncAfter(1h, [token] {});
  auto timer = serial_->scheduleTimer(1h, 1h, [token] {});
  token.reset();
  ASSERT_TRUE(started.waitFor(1));
  gate.add();
  dispatch_.reset();

  bool ran = false;
  // The queue handle outlives its dispatch. Both calls must return without running their task, and
  // sync must not block.
  serial_->async([&] { ran = true; });
  serial_->sync([&] { ran = true; });
  EXPECT_FALSE(ran);
  // The timer and the queue handles go first, so the check allows closures to be released as late
  // as with the last of them.
  timer.reset();
  serial_.reset();
  concurrent_.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(AsioDispatchTest, SyncWaitingWhenTheDispatchIsDestroyedReturnsWithoutRunning) {
  Tally gate;
  Tally started;
  serial_->async([&] {
    started.add();
    gate.waitFor(1);
  });
  ASSERT_TRUE(started.waitFor(1));
  bool ran = false;
  std::thread waiter([&] {
    // The gate opens after this call has returned, so the serial task is still held when the
    // dispatch goes and the sync cannot simply get its turn. Should the thread start late, the
    // call meets a dispatch already destroyed and must return just the same.
    serial_->sync([&] { ran = true; });
    gate.add();
  });
  dispatch_.reset();
  waiter.join();
  EXPECT_FALSE(ran);
}

TEST_F(AsioDispatchTest, DispatchMayBeReleasedInsideItsOwnTask) {
  Tally done;
  // Moves the fixture's reference into the task, so the dispatch is released on one of its own
  // threads, where waiting for that thread to end would never finish. The lambda is mutable
  // because reset() changes the captured pointer.
  serial_->async([&done, dispatch = std::move(dispatch_)]() mutable {
    dispatch.reset();
    done.add();
  });
  ASSERT_TRUE(done.waitFor(1));
  bool ran = false;
  serial_->sync([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(AsioDispatchSharedTest, IsOneDispatchThatRunsTasks) {
  auto shared = AsioDispatch::shared();
  EXPECT_EQ(shared, AsioDispatch::shared());
  bool ran = false;
  // The temporary queue lives to the end of the full expression, and sync has returned by then, so
  // ran is safe to read.
  shared->makeSerialQueue("com.tunmo.velto.test.shared")->sync([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(shared->clock(), systemClock());
}

}  // namespace
}  // namespace velto::platform
